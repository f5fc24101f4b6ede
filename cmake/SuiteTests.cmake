# CTest's tests of a suite executable, found from the suite itself as GoogleTest's
# gtest_discover_tests finds a test program's tests: the registry is the one list of cases.
#
#   hook_chain_discover_cases(TARGET LABEL label [SUITE_LABEL label] [TIMEOUT seconds])
#
# After each build of TARGET, runs `TARGET --list` (through CMAKE_CROSSCOMPILING_EMULATOR, e.g.
# Wine, when there is one) and adds to the CTest tests of the calling folder:
#   TARGET.NAME for each case: `TARGET --exact NAME`, labelled LABEL, so that a broken case
#     fails one test and `ctest -R` and IDE test explorers can pick one;
#   with SUITE_LABEL, labelled so: TARGET, every case at once on threads, which must end with
#     its summary for all of them whatever the verdicts (check_whole_run.cmake), and
#     TARGET.list_matches_registry, --list naming the cases found, in order.
# Until TARGET is built, CTest has one test in their place, TARGET_NOT_BUILT with their labels,
# which fails as "Not Run".
include_guard(GLOBAL)

set(HOOK_CHAIN_DISCOVER_CASES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/discover_cases.cmake")
set(HOOK_CHAIN_WHOLE_RUN_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/check_whole_run.cmake")

function(hook_chain_discover_cases target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL;SUITE_LABEL;TIMEOUT" "")
    if(NOT arg_LABEL)
        message(FATAL_ERROR "hook_chain_discover_cases(${target}): LABEL is required")
    endif()
    if(NOT arg_TIMEOUT)
        set(arg_TIMEOUT ${HOOK_CHAIN_TEST_TIMEOUT})
    endif()
    set(cases_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_COMMAND}"
            "-DSUITE=$<TARGET_FILE:${target}>"
            "-DPREFIX=${target}"
            "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            "-DLABEL=${arg_LABEL}"
            "-DSUITE_LABEL=${arg_SUITE_LABEL}"
            "-DTIMEOUT=${arg_TIMEOUT}"
            "-DWHOLE_RUN_SCRIPT=${HOOK_CHAIN_WHOLE_RUN_SCRIPT}"
            "-DOUTPUT=${cases_file}"
            -P "${HOOK_CHAIN_DISCOVER_CASES_SCRIPT}"
        VERBATIM)
    set(labels ${arg_LABEL} ${arg_SUITE_LABEL})
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
    file(WRITE "${include_file}"
        "if(EXISTS \"${cases_file}\")\n"
        "    include(\"${cases_file}\")\n"
        "else()\n"
        "    add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
        "    set_tests_properties(${target}_NOT_BUILT PROPERTIES LABELS \"${labels}\")\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
