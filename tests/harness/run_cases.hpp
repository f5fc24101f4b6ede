// The harness's entry: selects, runs and reports the cases of a fixed table.
#pragma once

#include "harness/case.hpp"
#include "harness/host.hpp"

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

namespace hook_chain::harness {

struct Invocation {
    std::string_view program;               // for the usage text
    std::span<const std::string_view> args; // after the program name
    const char* threads_setting = nullptr;  // HOOK_CHAIN_TEST_THREADS, when set
    std::string_view tool_path = {};        // the tool the suite was built to run (tool_path())
    bool terminal = false;                  // whether `out` is a terminal
    bool no_color = false;                  // NO_COLOR is set to a value that is not empty
    bool dumb_terminal = false;             // TERM is "dumb": a terminal that shows no colour

    // Seams for the harness's own tests; main() leaves them at their defaults.
    // Asked for an interrupt while cases run (default: pending_interrupt()).
    std::function<std::optional<Interrupt>()> poll_interrupt = {};
    // How long a case runs before the slow-case notice.
    std::chrono::milliseconds slow_after = std::chrono::seconds(60);
    // Starts a case's thread (default: std::thread); may throw std::system_error.
    std::function<std::thread(std::function<void()>)> start_thread = {};
};

// The exit status of a run that was not interrupted (an interrupted one ends with the
// interrupt's status).
inline constexpr int exit_passed = 0;             // every selected case passed
inline constexpr int exit_cases_failed = 101;     // a case failed or was cut short
inline constexpr int exit_usage_error = 2;        // a bad command line or setting
inline constexpr int exit_report_not_written = 1; // the cases passed, a report failed

// Runs the selected cases, each on a thread of its own, and returns the exit status (above).
int run_cases(std::string_view suite_name, std::span<const CaseDescriptor> cases,
              const Invocation& invocation, std::ostream& out, std::ostream& err);

// Installs the interrupt handler, reads the command line and the environment, and runs
// run_cases on the standard streams.
int main(std::string_view suite_name, std::span<const CaseDescriptor> cases,
         std::string_view tool_path, int argc, char** argv);

} // namespace hook_chain::harness
