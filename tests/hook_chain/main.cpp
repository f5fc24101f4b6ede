#include "cases.hpp"
#include "run_cases.hpp"
#include "tool_path.hpp"

int main(int argc, char** argv) {
    return hook_chain::harness::main("hook_chain", hook_chain::cases::registry(),
                                     hook_chain::tool_path(), argc, argv);
}
