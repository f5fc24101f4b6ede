# Keeps a README section in step with the checks of a folder of cases: every check's failure
# message must stand, exactly and as a code span of its own, in a table row of the section that
# also names, in backticks, the case the check belongs to. So a new or changed check cannot
# leave the README behind, and a reader can go from a failure message to its requirement.
#
#   cmake -DCASES_DIR=DIR -DREADME=FILE -DSECTION="## Heading" -P check_readme_contract.cmake
#
# The checks are read from DIR/*.cpp as written there: a case is a `void NAME() {` at the start
# of a line, and a check is a statement that starts a line with `check(`, `check_eq(` or
# `check_plain(` and ends with `);` at the end of a line. Its message is its last argument, a
# string literal or a braced `{"literal", examined}` (the message then ends in what was
# examined, which the README cannot hold). A check whose message is not written so fails this
# test, so that no message escapes it. The failure texts are the harness's (tests/harness):
#
#   check(condition, "M")        M
#   check_plain(condition, "C")  assertion failed: C
#   check_eq(left, right, "M")   assertion `left == right` failed: M   (and two lines after it)
#   check_eq(left, right)        assertion `left == right` failed      (and two lines after it)
#
# A message holding a backtick is quoted as `` MESSAGE `` (CommonMark's double-backtick span),
# any other as `MESSAGE`; a `|` in a message is written `\|` inside a table.
cmake_minimum_required(VERSION 3.25)
foreach(variable IN ITEMS CASES_DIR README SECTION)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "check_readme_contract: -D${variable}=... is required")
    endif()
endforeach()

file(READ "${README}" readme)
string(FIND "${readme}" "\n${SECTION}\n" section_start)
if(section_start EQUAL -1)
    message(FATAL_ERROR "check_readme_contract: no line '${SECTION}' in ${README}")
endif()
string(SUBSTRING "${readme}" ${section_start} -1 section)
string(LENGTH "${SECTION}\n" heading_length)
math(EXPR heading_length "${heading_length} + 1")
string(SUBSTRING "${section}" ${heading_length} -1 section)
# The section ends at the next heading of its level or above.
string(REGEX MATCH "^#+" level "${SECTION}")
string(LENGTH "${level}" depth)
set(ends)
foreach(i RANGE 1 ${depth})
    string(REPEAT "#" ${i} hashes)
    string(FIND "${section}" "\n${hashes} " end)
    if(NOT end EQUAL -1)
        list(APPEND ends ${end})
    endif()
endforeach()
if(ends)
    list(SORT ends COMPARE NATURAL)
    list(GET ends 0 end)
    string(SUBSTRING "${section}" 0 ${end} section)
endif()
set(section "\n${section}\n")

set(problems "")
set(checks 0)

# Literal: a C++ string literal; literals: adjacent ones, which the compiler joins.
set(literal [=["([^"\]|\\.)*"]=])
set(literals "${literal}( ${literal})*")

# The text of adjacent literals as the compiler makes it. Only the escapes \" and \\ are read;
# any other makes the message unreadable here (the caller's `ok` turns false).
function(unescape_literals text out_text out_ok)
    string(REGEX REPLACE "\" \"" "" text "${text}")
    string(REGEX REPLACE "^\"|\"$" "" text "${text}")
    string(ASCII 1 marker)
    string(REPLACE "\\\\" "${marker}" text "${text}")
    string(REPLACE "\\\"" "\"" text "${text}")
    set(ok TRUE)
    if(text MATCHES "\\\\")
        set(ok FALSE)
    endif()
    string(REPLACE "${marker}" "\\" text "${text}")
    set(${out_text} "${text}" PARENT_SCOPE)
    set(${out_ok} ${ok} PARENT_SCOPE)
endfunction()

# Whether `message` stands as a code span in a table row of the section that names `case`.
function(find_in_rows message case out_found)
    string(REPLACE "|" "\\|" written "${message}")
    if(message MATCHES "`")
        set(span "`` ${written} ``")
    else()
        set(span "`${written}`")
    endif()
    set(rest "${section}")
    set(found FALSE)
    while(TRUE)
        string(FIND "${rest}" "${span}" at)
        if(at EQUAL -1)
            break()
        endif()
        string(SUBSTRING "${rest}" 0 ${at} before)
        string(FIND "${before}" "\n" line_start REVERSE)
        math(EXPR line_start "${line_start} + 1")
        string(SUBSTRING "${rest}" ${line_start} -1 rest)
        string(FIND "${rest}" "\n" line_end)
        string(SUBSTRING "${rest}" 0 ${line_end} line)
        string(SUBSTRING "${rest}" ${line_end} -1 rest)
        string(SUBSTRING "${line}" 0 1 first)
        string(FIND "${line}" "`${case}`" named)
        if(first STREQUAL "|" AND NOT named EQUAL -1)
            set(found TRUE)
            break()
        endif()
    endwhile()
    set(${out_found} ${found} PARENT_SCOPE)
    set(span "${span}" PARENT_SCOPE)
endfunction()

file(GLOB sources "${CASES_DIR}/*.cpp")
if(NOT sources)
    message(FATAL_ERROR "check_readme_contract: no *.cpp in ${CASES_DIR}")
endif()
list(SORT sources)
foreach(source IN LISTS sources)
    file(READ "${source}" rest)
    get_filename_component(file_name "${source}" NAME)
    # Every call of a check in the file, to be matched by the statements read below.
    string(REGEX MATCHALL "[^A-Za-z0-9_](check|check_eq|check_plain)\\(" calls "${rest}")
    list(LENGTH calls calls)
    set(read 0)
    set(case "")
    while(TRUE)
        # A function definition at the start of a line (a case takes no arguments and returns
        # nothing; any other function is no case), or a check that starts a line.
        string(REGEX MATCH
            "(^|\n)([A-Za-z][A-Za-z0-9_:<>,*& ]* [a-z0-9_]+\\([^)\n]*\\)|[ ]+(check|check_eq|check_plain)\\()"
            token "${rest}")
        if(token STREQUAL "")
            break()
        endif()
        set(function "${CMAKE_MATCH_2}")
        set(form "${CMAKE_MATCH_3}")
        string(FIND "${rest}" "${token}" at)
        string(LENGTH "${token}" length)
        math(EXPR after "${at} + ${length}")
        string(SUBSTRING "${rest}" ${after} -1 rest)
        if(form STREQUAL "")
            set(case "")
            if(function MATCHES "^void ([a-z0-9_]+)\\(\\)$")
                set(case "${CMAKE_MATCH_1}")
            endif()
            continue()
        endif()

        # The statement's arguments, its lines joined by single spaces.
        string(FIND "${rest}" ");\n" end)
        if(end EQUAL -1)
            list(APPEND problems "${file_name}: a ${form}( that does not end with ');' at a line end")
            break()
        endif()
        string(SUBSTRING "${rest}" 0 ${end} arguments)
        math(EXPR after "${end} + 3")
        string(SUBSTRING "${rest}" ${after} -1 rest)
        string(REGEX REPLACE "\n[ ]*" " " arguments "${arguments}")
        math(EXPR checks "${checks} + 1")
        math(EXPR read "${read} + 1")

        if(case STREQUAL "")
            list(APPEND problems "${file_name}: ${form}(${arguments}) outside a case function")
            continue()
        endif()
        set(text "")
        if(arguments MATCHES ", (${literals})$")
            set(text "${CMAKE_MATCH_1}")
        elseif(form STREQUAL "check" AND arguments MATCHES ", {(${literals}), [^{}\"]*}$")
            set(text "${CMAKE_MATCH_1}")
        elseif(form STREQUAL "check_eq" AND arguments MATCHES ", {(${literals}), [^{}\"]*}$")
            set(text "${CMAKE_MATCH_1}")
        elseif(NOT form STREQUAL "check_eq" OR arguments MATCHES "\"")
            list(APPEND problems
                "${file_name}: ${case}: cannot read the message of ${form}(${arguments})")
            continue()
        endif()
        set(readable TRUE)
        if(NOT text STREQUAL "")
            unescape_literals("${text}" text readable)
        endif()
        if(NOT readable)
            list(APPEND problems
                "${file_name}: ${case}: an escape other than \\\" or \\\\ in ${form}(${arguments})")
            continue()
        endif()
        if(form STREQUAL "check_plain")
            set(message "assertion failed: ${text}")
        elseif(form STREQUAL "check_eq" AND text STREQUAL "")
            set(message "assertion `left == right` failed")
        elseif(form STREQUAL "check_eq")
            set(message "assertion `left == right` failed: ${text}")
        else()
            set(message "${text}")
        endif()
        find_in_rows("${message}" "${case}" found)
        if(NOT found)
            list(APPEND problems "${file_name}: ${case} fails with ${span}, which no table row of \
'${SECTION}' in ${README} gives beside `${case}`")
        endif()
    endwhile()
    if(NOT read EQUAL calls)
        list(APPEND problems "${file_name}: ${calls} calls of a check, of which ${read} start a \
line as a statement of their own (write each check so)")
    endif()
endforeach()

if(checks EQUAL 0)
    list(APPEND problems "no check in ${CASES_DIR}/*.cpp")
endif()
if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "the README is out of step with the cases:\n  ${text}")
endif()
message(STATUS "${checks} checks of ${CASES_DIR} stand in '${SECTION}'")
