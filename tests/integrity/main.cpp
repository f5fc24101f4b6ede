#include "cases.hpp"
#include "run_cases.hpp"
#include "tool_path.hpp"

int main(int argc, char** argv) {
    return hook_chain::harness::main("hook_chain_integrity", hook_chain::integrity::registry(),
                                     hook_chain::tool_path(), argc, argv);
}
