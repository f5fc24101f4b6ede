// The suite built against a tool path where nothing exists: every case fails at its first run
// with the runner's start-failure text.
#include "process/process.hpp"

#include <gtest/gtest.h>

namespace hook_chain {
namespace {

TEST(MissingTool, EveryCaseFailsAtItsFirstRun) {
    const process::Outcome run = process::run_process({HOOK_CHAIN_MISSING_TOOL_SUITE, {}, {}, ""});
    EXPECT_EQ(run.exit_code, 101);
    const std::pair<const char*, const char*> expected[] = {
        {"full_hook_chain_deliver_check_idle", "deliver failed: "},
        {"hook_check_clears_idle_ready", "failed to spawn hook-check: "},
        {"hook_check_drains_pending_message", "failed to spawn hook-check: "},
        {"hook_check_no_messages_returns_empty", "failed to spawn hook-check: "},
        {"hook_idle_leaves_messages_for_poll", "failed to spawn hook-idle: "},
        {"hook_idle_sets_idle_ready", "failed to spawn hook-idle: "},
        {"session_cache_populated_on_lookup", "failed to spawn hook-check: "},
    };
    for (const auto& [name, text] : expected) {
        const std::string block = std::string("---- ") + name + " ----\n" + text;
        const auto at = run.stdout_bytes.find(block);
        ASSERT_NE(at, std::string::npos) << block << "\nnot in:\n" << run.stdout_bytes;
        // The system's description follows on the same line.
        const auto line_end = run.stdout_bytes.find('\n', at + block.size());
        EXPECT_GT(line_end, at + block.size()) << name;
    }
    EXPECT_TRUE(run.stdout_bytes.ends_with("result: 0 passed, 7 failed\n")) << run.stdout_bytes;
}

} // namespace
} // namespace hook_chain
