# Settings for every target built for Windows; included by the root CMakeLists.txt when WIN32.
include_guard(GLOBAL)

# Windows 10 as the oldest target, and the wide-character Win32 API by default.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)

if(MINGW)
    # Each program a self-contained .exe: libstdc++, libgcc and winpthread linked in, so that it
    # starts without the mingw runtime DLLs beside it (under Wine, too).
    add_link_options(-static)
    # Test sources full of templates exceed the default COFF section count.
    add_compile_options(-Wa,-mbig-obj)
elseif(MSVC)
    # Sources are UTF-8; so are the narrow strings the code builds. /bigobj: as -mbig-obj above.
    add_compile_options(/utf-8 /bigobj)
endif()
