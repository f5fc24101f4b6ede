# shellcheck shell=bash
# The debug information of the legs' builds, for scripts/test-all, its legs and .ci/windows:
# line tables only (-g1). A backtrace, a sanitizer's report and a debugger's stepping need no
# more, and the full debug information of the tests' templates takes about a quarter of a
# build's time. The CMake presets set the same.
line_tables=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_DEBUG=-g1")
