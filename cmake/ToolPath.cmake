# ZAV_EXE: the absolute path of the tool the suite starts, fixed into the suite at build time.
# The path is also written verbatim into the sandbox's settings.json, so it must not hold a
# double quote or a control character.

# Declares ZAV_EXE with `default` as its default and checks it. A string, not a file path: CMake
# rewrites a FILEPATH given on the command line into its own form, which turns a backslash (a
# byte a POSIX file name may hold) into a slash and so names another file. The user's bytes
# are kept as given; on Windows, where either slash separates, both keep working. A cache made
# by an older build, which holds it as a FILEPATH, is retyped.
macro(hook_chain_tool_path_option default)
    set(ZAV_EXE "${default}" CACHE STRING
        "Absolute path of the zav executable that the suite starts")
    set_property(CACHE ZAV_EXE PROPERTY TYPE STRING)
    hook_chain_check_tool_path("${ZAV_EXE}")
endmacro()

function(hook_chain_check_tool_path path)
    if(NOT IS_ABSOLUTE "${path}")
        message(FATAL_ERROR "ZAV_EXE must be an absolute path, got: '${path}'")
    endif()
    string(FIND "${path}" "\"" quote_at)
    if(NOT quote_at EQUAL -1)
        message(FATAL_ERROR "ZAV_EXE must not contain a double quote, got: '${path}'")
    endif()
    foreach(code RANGE 1 31)
        string(ASCII ${code} control)
        string(FIND "${path}" "${control}" control_at)
        if(NOT control_at EQUAL -1)
            message(FATAL_ERROR "ZAV_EXE must not contain control characters (found code ${code})")
        endif()
    endforeach()
    string(ASCII 127 del)
    string(FIND "${path}" "${del}" del_at)
    if(NOT del_at EQUAL -1)
        message(FATAL_ERROR "ZAV_EXE must not contain control characters (found code 127)")
    endif()
endfunction()

include(CheckLinkerFlag)

# Links the C++ runtime into `target` where the toolchain can (not under the sanitizers, whose
# runtimes expect the shared one). A suite starts once per run, and resolving the shared C++
# library's symbols at each start costs the dynamic linker about a millisecond, a few per cent
# of a whole serial run of the seven cases.
function(hook_chain_static_cxx_runtime target)
    if(HOOK_CHAIN_SANITIZE OR MSVC)
        return()
    endif()
    check_linker_flag(CXX "-static-libstdc++;-static-libgcc" HOOK_CHAIN_HAS_STATIC_CXX_RUNTIME)
    if(HOOK_CHAIN_HAS_STATIC_CXX_RUNTIME)
        target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
endfunction()

# Adds a suite executable built from `main` and the library of cases `cases`, which starts the
# tool at `tool` (an absolute path): main hands HOOK_CHAIN_TOOL_PATH to the harness. A suite
# of the bundled zav depends on it.
function(hook_chain_suite_executable target main cases tool)
    hook_chain_check_tool_path("${tool}")
    # The path holds no double quote or control character; only backslashes need escaping.
    string(REPLACE "\\" "\\\\" escaped "${tool}")
    add_executable(${target} "${main}")
    target_compile_definitions(${target} PRIVATE "HOOK_CHAIN_TOOL_PATH=\"${escaped}\"")
    target_link_libraries(${target} PRIVATE ${cases})
    hook_chain_warnings(${target})
    hook_chain_static_cxx_runtime(${target})
    if(tool STREQUAL HOOK_CHAIN_BUNDLED_ZAV AND TARGET zav)
        # Building the suite builds the bundled tool it starts.
        add_dependencies(${target} zav)
    endif()
endfunction()
