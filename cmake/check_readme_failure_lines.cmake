# Keeps the README's sample failures true to the sources: every line `at tests/FILE.cpp:LINE`
# in README.md follows the message of a failure, and LINE of that file must be the first line
# of the check that fails with it (a line holding `check`, with the message's first words on
# it or on the next line), the line every compiler names for a call over several lines.
#
#   cmake -DREADME=FILE -DSOURCE_DIR=DIR -P check_readme_failure_lines.cmake
cmake_policy(SET CMP0007 NEW) # a list keeps its empty elements: a file's empty lines

# The lines of FILE as a list, each line's characters that a list would split or join at
# (";", "[", "]", "\\") made into spaces.
function(lines_of file out)
    file(READ "${file}" text)
    string(REGEX REPLACE "[][;\\]" " " text "${text}")
    string(REPLACE "\n" ";" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

foreach(variable README SOURCE_DIR)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "check_readme_failure_lines: -D${variable}=... is required")
    endif()
endforeach()

lines_of("${README}" readme_lines)
set(previous "")
set(found 0)
set(problems "")
foreach(line IN LISTS readme_lines)
    if(line MATCHES "^at (tests/[A-Za-z0-9_/]+\\.cpp):([0-9]+)$")
        set(file "${CMAKE_MATCH_1}")
        set(number "${CMAKE_MATCH_2}")
        math(EXPR found "${found} + 1")
        # The message's first words, up to a character that a source would write escaped.
        string(REGEX MATCH "^[^\" ]*( [^\" ]+)?( [^\" ]+)?" words "${previous}")
        string(SUBSTRING "${words}" 0 40 words)
        if(NOT EXISTS "${SOURCE_DIR}/${file}")
            string(APPEND problems "  ${line}: no such file\n")
        else()
            lines_of("${SOURCE_DIR}/${file}" source)
            math(EXPR first "${number} - 1")
            list(LENGTH source count)
            if(first GREATER_EQUAL count)
                string(APPEND problems "  ${line}: the file has ${count} lines\n")
            else()
                list(GET source ${first} at_line)
                set(next "")
                if(number LESS count)
                    list(GET source ${number} next)
                endif()
                string(FIND "${at_line}\n${next}" "${words}" has_words)
                if(NOT at_line MATCHES "check" OR words STREQUAL "" OR has_words EQUAL -1)
                    string(APPEND problems "  ${line}: after '${previous}', but the line is "
                        "'${at_line}', not the first line of a check with that message\n")
                endif()
            endif()
        endif()
    endif()
    set(previous "${line}")
endforeach()
if(found EQUAL 0)
    message(FATAL_ERROR "check_readme_failure_lines: no 'at tests/FILE.cpp:LINE' in ${README}")
endif()
if(problems)
    message(FATAL_ERROR "README.md's sample failures point at other lines than their checks:\n"
        "${problems}")
endif()
message(STATUS "${found} sample failure lines of README.md point at their checks")
