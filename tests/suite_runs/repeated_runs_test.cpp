// Many whole runs of the suite fixed to the conforming fake, one after another, with every case
// on a thread of its own: each run passes all seven cases and leaves no sandbox home behind.
// A descriptor that leaked into a tool run would fail a case, since fake_zav exits 97 when it
// inherits one.
#include "suite_runs/suite_runs.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace hook_chain::faults {
namespace {

namespace fs = std::filesystem;

constexpr int runs = HOOK_CHAIN_REPEATED_RUNS; // 200, fewer under an emulator

TEST(RepeatedRuns, EveryRunPassesAllCasesAndLeavesNoHomeBehind) {
    const ScratchDirectory scratch;
    const fs::path temp = scratch.path() / "tmp";
    fs::create_directory(temp);
    const fs::path junit = scratch.path() / "report.xml";
    std::vector<process::EnvVar> env = temp_directory_environment(temp);
    env.push_back({"HOOK_CHAIN_FAKE_FAULT", ""});

    for (int run = 1; run <= runs; ++run) {
        const process::Outcome outcome =
            run_fault_suite({"--test-threads", "16", "--junit", junit.string()}, env);
        ASSERT_EQ(outcome.exit_code, 0) << "run " << run << ":\n" << outcome.stdout_bytes;
        const std::vector<JunitCase> cases = read_junit(read_whole_file(junit));
        ASSERT_EQ(cases.size(), 7u) << "run " << run;
        for (const auto& result : cases) {
            ASSERT_EQ(result.failure, std::nullopt) << "run " << run << ": " << result.name;
        }
        ASSERT_EQ(entries_of(temp), std::vector<std::string>{}) << "left behind by run " << run;
    }
}

} // namespace
} // namespace hook_chain::faults
