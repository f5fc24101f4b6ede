# CTest's whole-suite test: all the cases at once, each on a thread of its own. It passes when
# the run completes and accounts for every case, whatever the verdicts (each case's verdict is
# its own test, SUITE.NAME), and fails when the suite crashes, hangs, rejects its command
# line, leaves a case out, or ends with an exit status that contradicts its summary.
#
#   cmake -DSUITE=PATH -DCASES=NAME,NAME,... [-DEMULATOR=PATH] -P check_whole_run.cmake
string(REPLACE "," ";" cases "${CASES}")
list(LENGTH cases count)
execute_process(COMMAND ${EMULATOR} "${SUITE}" --test-threads ${count}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")

set(problems)
if(NOT output MATCHES "\nrunning ${count} cases\n")
    list(APPEND problems "no line 'running ${count} cases'")
endif()
foreach(name IN LISTS cases)
    if(NOT output MATCHES "\ntest ${name} \\.\\.\\. ")
        list(APPEND problems "no line 'test ${name} ... ' with the case's verdict")
    endif()
endforeach()
if(output MATCHES "\n0 ignored, 0 filtered out; [^\n]*\nresult: ([0-9]+) passed, ([0-9]+) failed\n$")
    set(passed ${CMAKE_MATCH_1})
    set(failed ${CMAKE_MATCH_2})
    math(EXPR total "${passed} + ${failed}")
    if(NOT total EQUAL count)
        list(APPEND problems "the summary counts ${total} cases, not ${count}")
    endif()
    if(failed EQUAL 0)
        set(expected_status 0)
    else()
        set(expected_status 101)
    endif()
    if(NOT "${status}" STREQUAL "${expected_status}")
        list(APPEND problems "exit status ${status} after ${failed} failed (${expected_status} expected)")
    endif()
else()
    list(APPEND problems
        "no summary at the end: '0 ignored, 0 filtered out' then 'result: P passed, F failed'"
        "exit status ${status}")
endif()

if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "the whole run of ${SUITE} is not complete:\n  ${text}")
endif()
