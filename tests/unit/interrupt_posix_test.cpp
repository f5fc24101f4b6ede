// The harness's POSIX interrupt handler, in a probe process of its own: the first interrupt is
// recorded and decides the status, later ones are counted and end nothing, a signal ignored
// before the handler came stays ignored, and a closed pipe gives an error instead of SIGPIPE.
#include "process/process.hpp"

#include <csignal>
#include <gtest/gtest.h>

namespace hook_chain {
namespace {

process::Outcome probe(std::vector<std::string> steps) {
    return process::run_process({HOOK_CHAIN_INTERRUPT_PROBE, std::move(steps), {}, ""});
}

TEST(InterruptHandler, RecordsTheFirstSignalAndCountsTheLaterOnesWithoutEndingTheProcess) {
    struct Row {
        std::vector<std::string> steps;
        std::string out;
        int exit_code;
    };
    const Row rows[] = {
        {{"install", "term"}, "installed\npending SIGTERM 143 of 1\n", 0},
        {{"install", "int"}, "installed\npending SIGINT 130 of 1\n", 0},
        {{"install", "hup"}, "installed\npending SIGHUP 129 of 1\n", 0},
        // A later signal, of whichever kind, is counted: the first one keeps deciding the
        // status, and the process lives on to clean up.
        {{"install", "int", "int"},
         "installed\npending SIGINT 130 of 1\npending SIGINT 130 of 2\n",
         0},
        {{"install", "int", "term", "hup"},
         "installed\npending SIGINT 130 of 1\npending SIGINT 130 of 2\npending SIGINT 130 of 3\n",
         0},
        {{"install", "hup", "int"},
         "installed\npending SIGHUP 129 of 1\npending SIGHUP 129 of 2\n",
         0},
        // Ignored before the suite started (nohup): left ignored, and not an interrupt.
        {{"ignore-hup", "install", "hup", "int"},
         "ignoring SIGHUP\ninstalled\npending none of 0\npending SIGINT 130 of 1\n",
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
