// The harness's POSIX interrupt handler, in a probe process of its own: the first interrupt is
// only recorded, a second ends the process with the signal's default action, a signal ignored
// before the handler came stays ignored, and a closed pipe gives an error instead of SIGPIPE.
#include "process/process.hpp"

#include <csignal>
#include <gtest/gtest.h>

namespace hook_chain {
namespace {

process::Outcome probe(std::vector<std::string> steps) {
    return process::run_process({HOOK_CHAIN_INTERRUPT_PROBE, std::move(steps), {}, ""});
}

TEST(InterruptHandler, RecordsTheFirstSignalAndLetsTheSecondEndTheProcess) {
    struct Row {
        std::vector<std::string> steps;
        std::string out;
        int exit_code;
    };
    const Row rows[] = {
        {{"install", "term"}, "installed\npending SIGTERM 143\n", 0},
        {{"install", "int"}, "installed\npending SIGINT 130\n", 0},
        {{"install", "hup"}, "installed\npending SIGHUP 129\n", 0},
        // The second ends the process at once, whichever signal it is.
        {{"install", "int", "term"}, "installed\npending SIGINT 130\n", 128 + SIGTERM},
        {{"install", "term", "term"}, "installed\npending SIGTERM 143\n", 128 + SIGTERM},
        // Ignored before the suite started (nohup): left ignored, and not an interrupt.
        {{"ignore-hup", "install", "hup", "int"},
         "ignoring SIGHUP\ninstalled\npending none\npending SIGINT 130\n",
         0},
        // Without the handler a signal ends the process, so the probe shows the difference.
        {{"term"}, "", 128 + SIGTERM},
        {{"install", "pipe"}, "installed\nwrite Broken pipe\n", 0},
        {{"pipe"}, "", 128 + SIGPIPE},
    };
    for (const auto& row : rows) {
        std::string label;
        for (const auto& step : row.steps) {
            label += step + ' ';
        }
        const process::Outcome outcome = probe(row.steps);
        EXPECT_EQ(outcome.stdout_bytes, row.out) << label;
        EXPECT_EQ(outcome.exit_code, row.exit_code) << label;
    }
}

} // namespace
} // namespace hook_chain
