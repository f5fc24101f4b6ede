// Runner behaviour that needs POSIX probe modes: signals, background children, descriptors.
#include "files.hpp"
#include "sandbox_home.hpp"
#include "tool_path.hpp"
#include "tool_runner.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace hook_chain {
namespace {

ToolRun probe(std::vector<std::string> args, std::string input = "") {
    return run_program({std::string(tool_path()), std::move(args), {}, std::move(input)},
                       {"failed to spawn probe", "failed to wait on probe"});
}

TEST(ToolRunnerPosix, SignalEndsAsOneTwentyEightPlusN) {
    EXPECT_EQ(probe({"signal", "9"}).exit_code, 137);
    EXPECT_EQ(probe({"signal", "15"}).exit_code, 143);
}

TEST(ToolRunnerPosix, WaitsForABackgroundChildThatHoldsTheOutput) {
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = probe({"background", "300"});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(run.stdout_text, "earlylate");
}

TEST(ToolRunnerPosix, ChildThatExitsWithoutReadingDoesNotKillTheSuite) {
    // Larger than a pipe holds, so the write is still under way when the child goes.
    const ToolRun run = probe({"no-read"}, std::string(4 * 1024 * 1024, 'x'));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(probe({"no-read"}, "{}").exit_code, 0);
}

TEST(ToolRunnerPosix, ChildSeesOnlyItsThreeStreamsWhileOtherRunsAreUnderWay) {
    const SandboxHome home = setup_home();
    std::atomic<bool> stop{false};
    std::vector<std::jthread> busy;
    for (int t = 0; t < 4; ++t) {
        busy.emplace_back([&, t] {
            // Other threads run children and hold files open without close-on-exec.
            const auto file = home.path() / ("open-" + std::to_string(t));
            while (!stop) {
                std::ofstream held(file);
                held << "x";
                probe({"out", "41"});
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(probe({"extra-fds"}).stdout_text, "");
    }
    stop = true;
}

} // namespace
} // namespace hook_chain
