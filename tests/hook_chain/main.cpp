#include "harness/run_cases.hpp"
#include "hook_chain/cases.hpp"

// HOOK_CHAIN_TOOL_PATH: the tool this suite executable starts, fixed by the build.
int main(int argc, char** argv) {
    return hook_chain::harness::main("hook_chain", hook_chain::cases::registry(),
                                     HOOK_CHAIN_TOOL_PATH, argc, argv);
}
