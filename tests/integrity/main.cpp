#include "harness/run_cases.hpp"
#include "integrity/cases.hpp"

// HOOK_CHAIN_TOOL_PATH: the tool this suite executable starts, fixed by the build.
int main(int argc, char** argv) {
    return hook_chain::harness::main("hook_chain_integrity", hook_chain::integrity::registry(),
                                     HOOK_CHAIN_TOOL_PATH, argc, argv);
}
