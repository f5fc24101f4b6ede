# Configures tool_path_project with ZAV_EXE given on the command line, as a user gives it, and
# checks that the suite would start exactly the file named: every byte kept, a backslash
# included, in a fresh cache and in one an older build left with ZAV_EXE as a FILEPATH; and
# that a path the suite cannot use is still refused at configure time.
# Run with -DMODULE_DIR=... -DPROJECT_DIR=... -DWORK_DIR=... -DGENERATOR=...
cmake_minimum_required(VERSION 3.25)

function(configure_probe build_dir expect_ok)
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -S "${PROJECT_DIR}" -B "${build_dir}" -G "${GENERATOR}"
                "-DTOOL_PATH_MODULE_DIR=${MODULE_DIR}" ${ARGN}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(expect_ok AND NOT rc EQUAL 0)
        message(FATAL_ERROR "configure with ${ARGN} failed (${rc}):\n${out}${err}")
    elseif(NOT expect_ok AND rc EQUAL 0)
        message(FATAL_ERROR "configure with ${ARGN} succeeded; it must refuse the path")
    endif()
    set(configure_output "${out}${err}" PARENT_SCOPE)
endfunction()

function(expect_kept build_dir path)
    file(READ "${build_dir}/zav_exe.txt" kept)
    file(READ "${build_dir}/zav_exe_type.txt" type)
    if(NOT kept STREQUAL path)
        message(FATAL_ERROR "ZAV_EXE given as '${path}' became '${kept}'")
    endif()
    if(NOT type STREQUAL "STRING")
        message(FATAL_ERROR "ZAV_EXE is cached as ${type}, not STRING")
    endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(cases
    "/opt/odd\\dir/z\\av"
    "/opt/with space/zav"
    "/opt/trailing\\")
set(n 0)
foreach(path IN LISTS cases)
    math(EXPR n "${n} + 1")
    # Untyped, as a user writes it on the command line.
    configure_probe("${WORK_DIR}/fresh${n}" TRUE "-DZAV_EXE=${path}")
    expect_kept("${WORK_DIR}/fresh${n}" "${path}")
endforeach()

# An older cache holds ZAV_EXE as a FILEPATH; a new value given untyped is kept as well.
configure_probe("${WORK_DIR}/old" TRUE "-DZAV_EXE:FILEPATH=/opt/first/zav")
configure_probe("${WORK_DIR}/old" TRUE "-DZAV_EXE=/opt/odd\\dir/zav")
expect_kept("${WORK_DIR}/old" "/opt/odd\\dir/zav")

# The checks still hold.
configure_probe("${WORK_DIR}/relative" FALSE "-DZAV_EXE=relative\\zav")
if(NOT configure_output MATCHES "ZAV_EXE must be an absolute path")
    message(FATAL_ERROR "a relative path was refused without naming why:\n${configure_output}")
endif()
configure_probe("${WORK_DIR}/quote" FALSE "-DZAV_EXE=/opt/a\"b/zav")
if(NOT configure_output MATCHES "must not contain a double quote")
    message(FATAL_ERROR "a quote was refused without naming why:\n${configure_output}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
