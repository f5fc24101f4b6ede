#include "cases.hpp"
#include "run_cases.hpp"

int main(int argc, char** argv) {
    return hook_chain::harness::main("hook_chain", hook_chain::cases::registry(), argc, argv);
}
