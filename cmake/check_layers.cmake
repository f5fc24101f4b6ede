# Run by every build (target hook_chain_layers): each layer of the suite includes only its own
# headers and those of the layers below it, so that the folder graph is the dependency graph.
# An include that reaches up a layer, or sideways into the self-tests, fails the build, named.
#
#   cmake -DROOT=tests -P check_layers.cmake
set(layers
    "text:text"
    "harness:text|harness"
    "process:text|process"
    "fixtures:text|harness|fixtures"
    "runner:text|harness|process|fixtures|runner"
    "hook_chain:text|harness|process|fixtures|runner|hook_chain")
set(problems)
foreach(layer IN LISTS layers)
    string(REGEX REPLACE ":.*" "" folder "${layer}")
    string(REGEX REPLACE "^[^:]*:" "" allowed "${layer}")
    file(GLOB sources "${ROOT}/${folder}/*.cpp" "${ROOT}/${folder}/*.hpp")
    foreach(source IN LISTS sources)
        file(STRINGS "${source}" includes REGEX "^#include \"")
        foreach(line IN LISTS includes)
            if(NOT line MATCHES "^#include \"(${allowed})/")
                file(RELATIVE_PATH shown "${ROOT}" "${source}")
                list(APPEND problems "${shown}: ${line}")
            endif()
        endforeach()
    endforeach()
endforeach()
if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "includes that reach outside the layers below their own:\n  ${text}")
endif()
