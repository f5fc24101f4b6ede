# Compiler warnings shared by every target of the project.
option(HOOK_CHAIN_WERROR "Treat compiler warnings as errors" OFF)

function(hook_chain_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /permissive-)
        if(HOOK_CHAIN_WERROR)
            target_compile_options(${target} PRIVATE /WX)
        endif()
    else()
        # GCC and Clang: every flag here is known to both (the clang leg builds with it).
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                                  -Wsign-conversion -Wnon-virtual-dtor)
        if(HOOK_CHAIN_WERROR)
            target_compile_options(${target} PRIVATE -Werror)
        endif()
    endif()
endfunction()
