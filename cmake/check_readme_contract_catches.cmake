# Proves that check_readme_contract.cmake notices a changed message: copies the cases to
# WORK_DIR, changes the first message of a `check(` there (one character appended), runs the
# check on the copy against the unchanged README, and fails unless that check fails naming the
# changed message.
#
#   cmake -DCASES_DIR=DIR -DREADME=FILE -DSECTION="## Heading" -DCHECK_SCRIPT=FILE
#         -DWORK_DIR=DIR -P check_readme_contract_catches.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(GLOB sources "${CASES_DIR}/*.cpp")
list(SORT sources)
set(changed "")
foreach(source IN LISTS sources)
    file(COPY "${source}" DESTINATION "${WORK_DIR}")
    get_filename_component(file_name "${source}" NAME)
    if(changed STREQUAL "")
        file(READ "${source}" text)
        # The message of a check( on one line: check(CONDITION, "MESSAGE");
        if(text MATCHES "\n[ ]+check\\([^\n]*, \"([^\"\\\\\n]+)\"\\);\n")
            set(message "${CMAKE_MATCH_1}")
            string(REPLACE "\"${message}\");" "\"${message}!\");" text "${text}")
            file(WRITE "${WORK_DIR}/${file_name}" "${text}")
            set(changed "${message}!")
        endif()
    endif()
endforeach()
if(changed STREQUAL "")
    message(FATAL_ERROR "no one-line check(CONDITION, \"MESSAGE\"); in ${CASES_DIR}/*.cpp to change")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} "-DCASES_DIR=${WORK_DIR}" "-DREADME=${README}"
    "-DSECTION=${SECTION}" -P "${CHECK_SCRIPT}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(status EQUAL 0)
    message(FATAL_ERROR "the check passed with the message changed to '${changed}'")
endif()
string(FIND "${output}" "`${changed}`" named)
if(named EQUAL -1)
    message(FATAL_ERROR "the check failed, but without naming the changed message '${changed}'")
endif()
