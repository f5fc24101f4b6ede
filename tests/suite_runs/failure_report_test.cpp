// What a failure block shows besides the message: the sandbox home as the tool (or, before any
// tool run, the fixtures) left it, and with --keep-failed the kept homes themselves. Each test
// runs the suite fixed to fake_zav, or to a tool that does not exist, in a temporary directory
// of its own.
#include "fixtures/sandbox_home.hpp"
#include "suite_runs/suite_runs.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain::faults {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view chain = "full_hook_chain_deliver_check_idle";
constexpr std::string_view drains = "hook_check_drains_pending_message";
constexpr std::string_view cache = "session_cache_populated_on_lookup";

// The suite's console output with the platform's line ends made line feeds.
std::string console_text(const process::Outcome& outcome) {
    std::string text;
    for (std::size_t at = 0; at < outcome.stdout_bytes.size(); ++at) {
        if (!(outcome.stdout_bytes[at] == '\r' && at + 1 < outcome.stdout_bytes.size() &&
              outcome.stdout_bytes[at + 1] == '\n')) {
            text += outcome.stdout_bytes[at];
        }
    }
    return text;
}

// The failure block of one case: from its heading to the next block or the closing list.
std::string block_of(const std::string& console, std::string_view case_name) {
    const std::string heading = "\n---- " + std::string(case_name) + " ----\n";
    const std::size_t start = console.find(heading);
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t body = start + heading.size();
    const std::size_t end =
        std::min(console.find("\n---- ", body), console.find("\nfailures:\n", body));
    return console.substr(body, end - body);
}

// The home a block's snapshot names, or "" when it has none. A path of the suite's temporary
// directory holds nothing the report escapes but backslashes.
std::string snapshot_home_of(const std::string& block) {
    constexpr std::string_view head = "sandbox home \"";
    const std::size_t at = block.find(head);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + head.size();
    const std::string escaped =
        block.substr(start, block.find("\" as the case left it:\n", start) - start);
    std::string path;
    for (std::size_t k = 0; k < escaped.size(); ++k) {
        if (escaped[k] == '\\' && k + 1 < escaped.size()) {
            ++k;
        }
        path += escaped[k];
    }
    return path;
}

// Whether `lines` appear in `text` in this order, each as a whole line.
::testing::AssertionResult has_lines_in_order(const std::string& text,
                                              const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const auto& line : lines) {
        const std::size_t found = text.find("\n" + line + "\n", at);
        if (found == std::string::npos) {
            return ::testing::AssertionFailure() << "no line (after the ones before it):\n"
                                                 << line << "\nin:\n"
                                                 << text;
        }
        at = found + line.size() + 1;
    }
    return ::testing::AssertionSuccess();
}

// One run of the suite on its own temporary directory, with a fault of fake_zav.
struct SuiteRun {
    ScratchDirectory scratch;
    fs::path temp = scratch.path() / "tmp";
    fs::path junit = scratch.path() / "report.xml";
    fs::path log = scratch.path() / "runs.log";
    process::Outcome outcome;
    std::string console;

    void run(std::string_view fault, std::vector<std::string> args,
             std::vector<process::EnvVar> more_env = {}) {
        fs::create_directory(temp);
        std::vector<process::EnvVar> env = temp_directory_environment(temp);
        env.push_back({"HOOK_CHAIN_FAKE_FAULT", std::string(fault)});
        env.push_back({"HOOK_CHAIN_FAKE_LOG", log.string()});
        env.insert(env.end(), more_env.begin(), more_env.end());
        args.insert(args.end(), {"--junit", junit.string()});
        outcome = run_fault_suite(args, env);
        console = console_text(outcome);
    }

    std::vector<FakeRun> runs() const {
        return fs::exists(log) ? read_fake_log(read_whole_file(log)) : std::vector<FakeRun>{};
    }
};

struct SnapshotEntry {
    std::string_view fault;
    std::string_view case_name;
    std::string_view message; // the block's first line, the case's message
    std::vector<std::string> lines;
};

void PrintTo(const SnapshotEntry& entry, std::ostream* out) {
    *out << entry.fault << " in " << entry.case_name;
}

constexpr std::string_view drained_row = "    message id 1, sender \"friend\", delivered 1, ttl 0, "
                                         "body \"Hello from integration test\"";

std::vector<SnapshotEntry> snapshot_entries() {
    return {
        // The sentinel left in place, beside the spool whose row the tool did mark delivered.
        {"check_leaves_has_messages",
         drains,
         ".has-messages sentinel should be cleared after hook-check drain",
         {"  directory \".qel/zavery/msg-agent\"",
          "  file \".qel/zavery/msg-agent/.has-messages\", 0 bytes: \"\"",
          "  directory \".qel/zavery/msg-agent/inbox\"", std::string(drained_row)}},
        {"check_adds_pending_row",
         drains,
         "assertion `left == right` failed: no pending messages should remain after hook-check",
         {std::string(drained_row), "    message id 2, sender \"zav\", delivered 0, ttl 0, body "
                                    "\"delivery receipt\""}},
        {"cache_as_directory",
         cache,
         "setup failed: read file ",
         {"  directory \".qel/zavery/.session-cache\""}},
    };
}

class FailureBlockSnapshot : public testing::TestWithParam<SnapshotEntry> {};

TEST_P(FailureBlockSnapshot, ShowsWhatTheToolLeftAfterTheTranscriptsThenTheHomeIsGone) {
    const SnapshotEntry& entry = GetParam();
    SuiteRun suite;
    suite.run(entry.fault, {"--exact", std::string(entry.case_name)});
    ASSERT_EQ(suite.outcome.exit_code, 101) << suite.console;
    const std::vector<FakeRun> runs = suite.runs();
    ASSERT_FALSE(runs.empty());
    const std::string home = runs.front().home;

    const std::string block = block_of(suite.console, entry.case_name);
    EXPECT_TRUE(block.starts_with(std::string(entry.message))) << block;
    // The snapshot follows the last transcript, and names the case's home.
    const std::string heading =
        "\nsandbox home " + escape_for_report(home) + " as the case left it:\n";
    const std::size_t snapshot = block.find(heading);
    ASSERT_NE(snapshot, std::string::npos) << block;
    EXPECT_GT(snapshot, block.rfind("\n  stderr: ")) << block;
    EXPECT_TRUE(has_lines_in_order(block.substr(snapshot), entry.lines));

    // The JUnit report carries the same snapshot in system-out; its message stays the case's.
    const std::string report = xml_unescape(read_whole_file(suite.junit));
    const std::size_t system_out = report.find("<system-out>");
    ASSERT_NE(system_out, std::string::npos) << report;
    EXPECT_NE(report.find(heading, system_out), std::string::npos) << report;
    EXPECT_TRUE(has_lines_in_order(report.substr(report.find(heading, system_out)), entry.lines));
    const std::vector<JunitCase> cases = read_junit(read_whole_file(suite.junit));
    ASSERT_EQ(cases.size(), 1u);
    ASSERT_TRUE(cases.front().failure.has_value());
    EXPECT_TRUE(cases.front().failure->starts_with(entry.message)) << *cases.front().failure;
    EXPECT_FALSE(cases.front().failure->find("sandbox home") != std::string::npos)
        << *cases.front().failure;

    EXPECT_EQ(entries_of(suite.temp), std::vector<std::string>{});
}

std::string snapshot_entry_name(const testing::TestParamInfo<SnapshotEntry>& info) {
    return std::string(info.param.fault) + "_in_" + std::string(info.param.case_name);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailureBlockSnapshot, testing::ValuesIn(snapshot_entries()),
                         snapshot_entry_name);

// With no tool to start, the case fails at its first run, and its home is exactly what the
// fixtures made: the assistant's settings, the registered agent, the seeded spool row, still
// pending, and the sentinel; no session cache, since no tool ever looked an agent up.
TEST(FailureBlock, CaseFailingBeforeAnyToolRunShowsTheHomeTheFixturesBuilt) {
    const ScratchDirectory scratch;
    const fs::path temp = scratch.path() / "tmp";
    fs::create_directory(temp);
    process::Outcome outcome;
    try {
        outcome = process::run_process({HOOK_CHAIN_MISSING_TOOL_SUITE,
                                        {"--exact", std::string(drains)},
                                        temp_directory_environment(temp),
                                        {}});
    } catch (const process::ProcessError& error) {
        FAIL() << "running the suite: " << error.operation() << ": " << error.description();
    }
    ASSERT_EQ(outcome.exit_code, 101);
    const std::string block = block_of(console_text(outcome), drains);
    EXPECT_TRUE(block.starts_with("failed to spawn hook-check: ")) << block;
    const std::string home = snapshot_home_of(block);
    EXPECT_EQ(fs::path(home).parent_path(), temp) << block;
    const std::size_t snapshot = block.find("\nsandbox home ");
    ASSERT_NE(snapshot, std::string::npos) << block;
    EXPECT_GT(snapshot, block.rfind("\n  failed: ")) << block;
    const std::string listing = block.substr(snapshot);
    EXPECT_TRUE(has_lines_in_order(listing,
                                   {"  directory \".claude\"",
                                    "  file \".claude/LIVE_AGENT_IDS.json\", 25 bytes: "
                                    "\"{\\\"ids\\\":[],\\\"last_used\\\":\\\"\\\"}\"",
                                    "  directory \".qel\"", "  directory \".qel/zavery\"",
                                    "  directory \".qel/zavery/msg-agent\"",
                                    "  file \".qel/zavery/msg-agent/.has-messages\", 0 bytes: \"\"",
                                    "  directory \".qel/zavery/msg-agent/inbox\""}));
    EXPECT_TRUE(
        has_lines_in_order(listing, {"  file \".qel/zavery/msg-agent/ready\", 0 bytes: \"\"",
                                     "    message id 1, sender \"friend\", delivered 0, ttl 0, "
                                     "body \"Hello from integration test\""}));
    EXPECT_NE(listing.find("\n  file \".qel/zavery/msg-agent/info.json\", "), std::string::npos)
        << listing;
    EXPECT_EQ(listing.find(".session-cache"), std::string::npos) << listing;
    EXPECT_EQ(entries_of(temp), std::vector<std::string>{});
}

// --keep-failed keeps the homes of exactly the failed cases, names each in its block and in
// the summary, and removes the others; without it no home is left, and no replay is shown.
TEST(KeptHomes, OnlyTheFailedCasesHomesAreKeptAndListed) {
    SuiteRun kept;
    kept.run("check_leaves_has_messages", {"--keep-failed"});
    ASSERT_EQ(kept.outcome.exit_code, 101) << kept.console;
    std::set<std::string> failed_homes;
    for (const std::string_view name : {chain, drains}) {
        const std::string block = block_of(kept.console, name);
        const std::string home = snapshot_home_of(block);
        ASSERT_FALSE(home.empty()) << name << ":\n" << kept.console;
        EXPECT_EQ(fs::path(home).parent_path(), kept.temp);
        failed_homes.insert(fs::path(home).filename().string());
        EXPECT_NE(block.find("\n  replay: "), std::string::npos) << block;
        EXPECT_NE(block.find("\nkept home: " + home + "\n"), std::string::npos) << block;
        // The summary, after the list of failed cases, names each kept home.
        const std::size_t summary = kept.console.rfind("\nkept homes:\n");
        ASSERT_NE(summary, std::string::npos) << kept.console;
        EXPECT_NE(kept.console.find("\n    " + home + " (" + std::string(name) + ")\n", summary),
                  std::string::npos)
            << kept.console;
    }
    EXPECT_EQ(failed_homes.size(), 2u);
    const std::vector<std::string> left = entries_of(kept.temp);
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), failed_homes);
    // Every home the tool ran in belonged to a case; those of the passing cases are gone.
    std::set<std::string> run_homes;
    for (const auto& run : kept.runs()) {
        run_homes.insert(fs::path(run.home).filename().string());
    }
    EXPECT_EQ(run_homes.size(), 7u);
    EXPECT_TRUE(std::includes(run_homes.begin(), run_homes.end(), failed_homes.begin(),
                              failed_homes.end()));
    for (const auto& name : left) {
        remove_tree(kept.temp / name);
    }

    SuiteRun plain;
    plain.run("check_leaves_has_messages", {});
    ASSERT_EQ(plain.outcome.exit_code, 101) << plain.console;
    EXPECT_FALSE(snapshot_home_of(block_of(plain.console, drains)).empty()) << plain.console;
    EXPECT_EQ(plain.console.find("replay:"), std::string::npos) << plain.console;
    EXPECT_EQ(entries_of(plain.temp), std::vector<std::string>{});
}

// --repeat, --fail-fast and --shuffle-seed over a whole run of the suite: each case once in the
// summary and the report, with the rounds it failed in, and the homes of the first failing
// round only.
TEST(RepeatedRun, ReportsEachFailedCaseOnceWithItsRoundsAndKeepsTheFirstRoundsHomes) {
    SuiteRun repeated;
    repeated.run("check_leaves_has_messages",
                 {"--repeat", "3", "--shuffle-seed", "5", "--keep-failed", "--test-threads", "4"});
    ASSERT_EQ(repeated.outcome.exit_code, 101) << repeated.console;
    EXPECT_TRUE(has_lines_in_order(
        repeated.console,
        {"running 7 cases in 3 rounds", "shuffled with --shuffle-seed 5",
         "round 3/3: test " + std::string(drains) + " ... FAILED",
         "failures:", "---- " + std::string(chain) + " (round 1) ----",
         "---- " + std::string(drains) + " (round 1) ----",
         "failures:", "    " + std::string(chain) + ": failed in 3 of 3 rounds, first in round 1",
         "    " + std::string(drains) + ": failed in 3 of 3 rounds, first in round 1",
         "result: 5 passed, 2 failed"}));
    EXPECT_EQ(block_of(repeated.console, drains), "") << "a block without its round";
    // Three rounds ran the tool in 21 homes; the two of the first failing round are kept.
    std::set<std::string> run_homes;
    for (const auto& run : repeated.runs()) {
        run_homes.insert(fs::path(run.home).filename().string());
    }
    EXPECT_EQ(run_homes.size(), 21u);
    const std::vector<std::string> left = entries_of(repeated.temp);
    EXPECT_EQ(left.size(), 2u) << repeated.console;
    std::size_t kept_lines = 0;
    for (std::size_t at = 0; (at = repeated.console.find("\nkept home: ", at)) != std::string::npos;
         ++at) {
        ++kept_lines;
    }
    EXPECT_EQ(kept_lines, 2u) << repeated.console;
    for (const auto& name : left) {
        EXPECT_NE(repeated.console.find(name + "\n"), std::string::npos) << repeated.console;
        remove_tree(repeated.temp / name);
    }
    const std::vector<JunitCase> cases = read_junit(read_whole_file(repeated.junit));
    ASSERT_EQ(cases.size(), 7u);
    for (const auto& result : cases) {
        if (result.name != chain && result.name != drains) {
            EXPECT_EQ(result.failure, std::nullopt) << result.name;
            continue;
        }
        ASSERT_TRUE(result.failure && result.failure_attribute) << result.name;
        EXPECT_TRUE(result.failure_attribute->starts_with("round 1: "))
            << *result.failure_attribute;
        EXPECT_TRUE(result.failure->starts_with("failed in 3 of 3 rounds, first in round 1:\n"))
            << *result.failure;
    }

    // Until the first failing round: one round of seven cases, then the end.
    SuiteRun until_fail;
    until_fail.run("check_leaves_has_messages", {"--repeat", "50", "--fail-fast"});
    ASSERT_EQ(until_fail.outcome.exit_code, 101) << until_fail.console;
    EXPECT_TRUE(
        has_lines_in_order(until_fail.console, {"stopped by --fail-fast after round 1 of 50",
                                                "result: 5 passed, 2 failed"}));
    EXPECT_NE(until_fail.console.find("; 1 of 50 rounds run; finished in "), std::string::npos)
        << until_fail.console;
    std::set<std::string> until_fail_homes;
    for (const auto& run : until_fail.runs()) {
        until_fail_homes.insert(run.home);
    }
    EXPECT_EQ(until_fail_homes.size(), 7u);
}

} // namespace
} // namespace hook_chain::faults
