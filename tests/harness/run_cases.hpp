// The harness's entry: selects, runs and reports the cases of a fixed table.
#pragma once

#include "case.hpp"

#include <iosfwd>
#include <span>
#include <string_view>

namespace hook_chain::harness {

struct Invocation {
    std::string_view program;               // for the usage text
    std::span<const std::string_view> args; // after the program name
    const char* threads_setting = nullptr;  // HOOK_CHAIN_TEST_THREADS, when set
};

// Runs the selected cases, each on a thread of its own, and returns the exit status:
// 0 when every selected case passed, 101 when any failed, 2 for a usage error.
int run_cases(std::string_view suite_name, std::span<const CaseDescriptor> cases,
              const Invocation& invocation, std::ostream& out, std::ostream& err);

// Reads the command line and the environment and runs run_cases on the standard streams.
int main(std::string_view suite_name, std::span<const CaseDescriptor> cases, int argc, char** argv);

} // namespace hook_chain::harness
