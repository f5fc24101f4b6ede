# Run after each build of a suite (see SuiteTests.cmake): asks it for its cases and writes the
# CTest script that adds their tests.
#
#   cmake -DSUITE=PATH -DPREFIX=NAME -DLABEL=L [-DSUITE_LABEL=L] -DTIMEOUT=S -DOUTPUT=FILE
#         -DWHOLE_RUN_SCRIPT=PATH [-DEMULATOR=PATH] -P discover_cases.cmake
execute_process(COMMAND ${EMULATOR} "${SUITE}" --list
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE error TIMEOUT 120)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot list the cases of ${SUITE} (exit status ${status}):\n${output}${error}")
endif()
# The cases, one "NAME: test" line each, then a blank line and their count.
if(NOT output MATCHES "^([A-Za-z0-9_.-]+: test\n)+\n[0-9]+ cases?\n$")
    message(FATAL_ERROR "${SUITE} --list printed no list of cases, one 'NAME: test' line each "
        "and their count:\n${output}")
endif()
string(REGEX MATCHALL "[A-Za-z0-9_.-]+: test\n" lines "${output}")
set(names)
foreach(line IN LISTS lines)
    string(REGEX REPLACE ": test\n$" "" name "${line}")
    list(APPEND names "${name}")
endforeach()

# One bracket argument per word, so that no path needs escaping.
set(command "")
foreach(word IN LISTS EMULATOR ITEMS "${SUITE}")
    string(APPEND command " [==[${word}]==]")
endforeach()

set(script "# Written by discover_cases.cmake from `${SUITE} --list`.\n")
foreach(name IN LISTS names)
    string(APPEND script
        "add_test([==[${PREFIX}.${name}]==]${command} --exact [==[${name}]==])\n"
        "set_tests_properties([==[${PREFIX}.${name}]==] PROPERTIES LABELS [==[${LABEL}]==] "
        "TIMEOUT ${TIMEOUT})\n")
endforeach()
if(SUITE_LABEL)
    list(JOIN names "," case_list)
    string(APPEND script
        "add_test([==[${PREFIX}]==] [==[${CMAKE_COMMAND}]==] [==[-DSUITE=${SUITE}]==] "
        "[==[-DCASES=${case_list}]==] [==[-DEMULATOR=${EMULATOR}]==] -P "
        "[==[${WHOLE_RUN_SCRIPT}]==])\n")
    list(JOIN names ": test\\n" expected_list)
    list(LENGTH names count)
    string(APPEND script
        "add_test([==[${PREFIX}.list_matches_registry]==]${command} --list)\n"
        "set_tests_properties([==[${PREFIX}.list_matches_registry]==] PROPERTIES "
        "PASS_REGULAR_EXPRESSION \"^${expected_list}: test\\n\\n${count} cases?\\n$\")\n"
        "set_tests_properties([==[${PREFIX}]==] [==[${PREFIX}.list_matches_registry]==] "
        "PROPERTIES LABELS [==[${SUITE_LABEL}]==] TIMEOUT ${TIMEOUT})\n")
endif()

# Replaced whole, so that CTest never reads half of it.
file(WRITE "${OUTPUT}.new" "${script}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
