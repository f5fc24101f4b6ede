// The suites built against a tool path where nothing exists: every case fails at its first run
// with the runner's start-failure text.
#include "process/process.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <string>

namespace hook_chain {
namespace {

// Line `number` (from 1) of tests/hook_chain/FILE.
std::string source_line(const std::string& file, unsigned number) {
    std::ifstream in(std::filesystem::path(HOOK_CHAIN_SOURCE_ROOT) / "tests" / "hook_chain" / file);
    std::string line;
    for (unsigned i = 0; i < number && std::getline(in, line); ++i) {
    }
    return line;
}

TEST(MissingTool, EveryCaseFailsAtItsFirstRun) {
    const process::Outcome run = process::run_process({HOOK_CHAIN_MISSING_TOOL_SUITE, {}, {}, ""});
    EXPECT_EQ(run.exit_code, 101);
    const struct {
        const char* name;
        const char* text;
        const char* file; // under tests/hook_chain
        const char* call; // the case's call of the runner that failed
    } expected[] = {
        {"full_hook_chain_deliver_check_idle", "deliver failed: ", "full_chain_case.cpp",
         "run_deliver("},
        {"hook_check_clears_idle_ready", "failed to spawn hook-check: ", "idle_state_cases.cpp",
         "run_hook_check("},
        {"hook_check_drains_pending_message", "failed to spawn hook-check: ", "delivery_cases.cpp",
         "run_hook_check("},
        {"hook_check_no_messages_returns_empty",
         "failed to spawn hook-check: ", "delivery_cases.cpp", "run_hook_check("},
        {"hook_idle_leaves_messages_for_poll",
         "failed to spawn hook-idle: ", "idle_state_cases.cpp", "run_hook_idle("},
        {"hook_idle_sets_idle_ready", "failed to spawn hook-idle: ", "idle_state_cases.cpp",
         "run_hook_idle("},
        {"session_cache_populated_on_lookup",
         "failed to spawn hook-check: ", "session_cache_case.cpp", "run_hook_check("},
    };
    for (const auto& row : expected) {
        const std::string block = std::string("---- ") + row.name + " ----\n" + row.text;
        const auto at = run.stdout_bytes.find(block);
        ASSERT_NE(at, std::string::npos) << block << "\nnot in:\n" << run.stdout_bytes;
        // The system's description follows on the same line.
        const auto line_end = run.stdout_bytes.find('\n', at + block.size());
        EXPECT_GT(line_end, at + block.size()) << row.name;
        // Then the case's line that called the runner.
        const std::string prefix = std::string("\nat tests/hook_chain/") + row.file + ":";
        ASSERT_EQ(run.stdout_bytes.compare(line_end, prefix.size(), prefix), 0)
            << row.name << ":\n"
            << run.stdout_bytes.substr(at, 400);
        const std::size_t number_at = line_end + prefix.size();
        const unsigned line =
            static_cast<unsigned>(std::stoul(run.stdout_bytes.substr(number_at, 12)));
        EXPECT_NE(source_line(row.file, line).find(row.call), std::string::npos)
            << row.name << " points at line " << line << ": " << source_line(row.file, line);
    }
    EXPECT_TRUE(run.stdout_bytes.ends_with("result: 0 passed, 7 failed\n")) << run.stdout_bytes;
}

// The integrity cases too, the ones that wait for many runs at once among them: each fails with
// the start failure of a run, and none is left waiting for the runs that never started.
TEST(MissingTool, EveryIntegrityCaseFailsAtItsFirstRun) {
    const process::Outcome run =
        process::run_process({HOOK_CHAIN_MISSING_TOOL_INTEGRITY_SUITE, {}, {}, ""});
    EXPECT_EQ(run.exit_code, 101);
    const std::regex block("\n---- [a-z_]+ ----\n(deliver failed|failed to spawn hook-check): ");
    const auto blocks =
        std::distance(std::sregex_iterator(run.stdout_bytes.begin(), run.stdout_bytes.end(), block),
                      std::sregex_iterator());
    // Every case but the links case, which the Windows build leaves out unless asked for.
    std::smatch result;
    ASSERT_TRUE(std::regex_search(run.stdout_bytes, result,
                                  std::regex("\nresult: 0 passed, ([0-9]+) failed\n$")))
        << run.stdout_bytes;
    EXPECT_GE(std::stoi(result[1].str()), 8);
    EXPECT_EQ(blocks, std::stoi(result[1].str())) << run.stdout_bytes;
}

} // namespace
} // namespace hook_chain
