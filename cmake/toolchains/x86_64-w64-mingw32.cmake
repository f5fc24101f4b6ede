# Cross-compiles for Windows x86-64 with mingw-w64, posix thread model (std::thread and
# std::mutex need it with GCC 12). Used by .ci/windows; usable by hand:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake
# Running the built tests needs an emulator such as Wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HOOK_CHAIN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HOOK_CHAIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HOOK_CHAIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HOOK_CHAIN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${HOOK_CHAIN_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${HOOK_CHAIN_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

# Libraries and headers come from the target's sysroot and from folders the build is pointed
# at (CMAKE_PREFIX_PATH, <Pkg>_DIR, <Pkg>_INCLUDE_DIR/_LIBRARY); programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${HOOK_CHAIN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
