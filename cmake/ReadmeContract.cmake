# hook_chain_add_readme_contract_test(NAME CASES_DIR SECTION)
#
# Adds two CTest tests (label unit) that keep a README section in step with a folder of cases
# (see check_readme_contract.cmake for what "in step" means):
#   NAME          every check's failure message in CASES_DIR/*.cpp stands in SECTION of the
#                 project's README.md, beside the name of its case, and every message a row
#                 of SECTION gives beside a case is one of that case's;
#   NAME.catches  the same check run on a copy of the cases with one message changed, which
#                 must fail and name the changed message: the guard cannot go blind.
# Neither builds or starts anything, so both run in every build, cross builds included.
set(HOOK_CHAIN_README_CONTRACT_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(hook_chain_add_readme_contract_test name cases_dir section)
    set(readme "${PROJECT_SOURCE_DIR}/README.md")
    set(script "${HOOK_CHAIN_README_CONTRACT_DIR}/check_readme_contract.cmake")
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} "-DCASES_DIR=${cases_dir}"
        "-DREADME=${readme}" "-DSECTION=${section}" -P "${script}")
    add_test(NAME ${name}.catches COMMAND ${CMAKE_COMMAND} "-DCASES_DIR=${cases_dir}"
        "-DREADME=${readme}" "-DSECTION=${section}" "-DCHECK_SCRIPT=${script}"
        "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/${name}.catches"
        -P "${HOOK_CHAIN_README_CONTRACT_DIR}/check_readme_contract_catches.cmake")
    set_tests_properties(${name} ${name}.catches PROPERTIES LABELS unit TIMEOUT 60)
endfunction()
