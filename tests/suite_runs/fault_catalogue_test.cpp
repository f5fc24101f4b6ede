// The fault catalogue: for each way a tool can misbehave (fake_zav's HOOK_CHAIN_FAKE_FAULT), the
// verdict the suite must give on one case, to the byte. Each entry runs the suite fixed to
// fake_zav on that case alone and checks its exit status, the failure text of its JUnit
// report, that no other case ran, which tool runs the case made (the fake's run log, which
// also shows that the fault was carried out), and that the case's sandbox home is gone.
#include "fixtures/platform.hpp"
#include "fixtures/sandbox_home.hpp"
#include "harness/check.hpp"
#include "process/process.hpp"
#include "suite_runs/suite_runs.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace hook_chain::faults {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view chain = "full_hook_chain_deliver_check_idle";
constexpr std::string_view clears_idle = "hook_check_clears_idle_ready";
constexpr std::string_view drains = "hook_check_drains_pending_message";
constexpr std::string_view no_messages = "hook_check_no_messages_returns_empty";
constexpr std::string_view idle_poll = "hook_idle_leaves_messages_for_poll";
constexpr std::string_view sets_idle = "hook_idle_sets_idle_ready";
constexpr std::string_view cache = "session_cache_populated_on_lookup";

// In an expected failure text, this stands for the case's session cache path, which lies in
// the sandbox home the suite made for the case.
constexpr std::string_view cache_path_token = "{session-cache}";

struct Entry {
    std::string_view fault; // HOOK_CHAIN_FAKE_FAULT; empty for a conforming tool
    std::string_view case_name;
    // The tool runs the case makes, "!" marking a run that carried out the fault.
    std::string_view runs;
    // The exact failure text; nothing when the case must pass.
    std::optional<std::string> failure;
    // Where the failure must point: a text found on the line of the case's check (or of its
    // call of a fixture) that fails, the first line of the case's function that holds it.
    std::string_view at = {};
    // Further variables for the suite's environment (and so the tool's).
    std::vector<process::EnvVar> env = {};
};

void PrintTo(const Entry& entry, std::ostream* out) {
    *out << (entry.fault.empty() ? "conforming" : entry.fault) << " in " << entry.case_name;
}

const std::optional<std::string> passes = std::nullopt;

std::optional<std::string> fails(std::string text) {
    return text;
}

// A message that ends in "got: ", followed by exactly what the tool printed or wrote.
std::optional<std::string> fails_got(std::string_view message, std::string_view printed) {
    return std::string(message) + std::string(printed);
}

// The three-line equality report, with or without a message of its own.
std::optional<std::string> fails_eq(std::int64_t left, std::int64_t right,
                                    std::optional<std::string_view> message = std::nullopt) {
    std::string text = "assertion `left == right` failed";
    if (message) {
        text += ": " + std::string(*message);
    }
    return text + "\n  left: " + std::to_string(left) + "\n right: " + std::to_string(right);
}

std::string errc_text(std::errc error) {
    return std::make_error_code(error).message();
}

// U+FFFD, the replacement character, in UTF-8.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

// The conforming fake's hook-check output for one message, as the cases see it.
std::string hook_output(std::string_view element, std::string_view from, std::string_view body,
                        std::string_view key = "hookSpecificOutput") {
    return "{\"" + std::string(key) + R"(":{"hookEventName":"PostToolUse","additionalContext":"<)" +
           std::string(element) + R"(><message from=\")" + std::string(from) + R"(\">)" +
           std::string(body) + "</message></" + std::string(element) + ">\"}}\n";
}

// The messages of the cases.
constexpr std::string_view exit_0 = "hook-check should always exit 0";
constexpr std::string_view idle_exit_0 = "hook-idle should always exit 0";
constexpr std::string_view deliver_exit_0 = "deliver should exit 0, stderr: ";
constexpr std::string_view empty_stdout =
    "hook-check with no messages should produce empty stdout, got: ";
constexpr std::string_view wants_hook_json =
    "hook-check should output hookSpecificOutput JSON, got: ";
constexpr std::string_view wants_body = "hook-check should include message body in output, got: ";
constexpr std::string_view wants_xml = "hook-check should wrap messages in zav_messages XML, got: ";
constexpr std::string_view wants_delivered =
    "hook-check should output the delivered message, got: ";
constexpr std::string_view idle_no_stdout =
    "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: ";
constexpr std::string_view inbox_remains = "inbox message should remain for poll to deliver";
constexpr std::string_view chain_no_has_messages =
    "assertion failed: !perch.join(\".has-messages\").exists()";
constexpr std::string_view chain_no_idle_ready =
    "assertion failed: !perch.join(\".idle-ready\").exists()";

// The lines that the failures point at, by a text on each.
constexpr std::string_view at_run_exit = "check_eq(run.exit_code, 0";
constexpr std::string_view at_deliver_exit = "check_eq(delivered.exit_code, 0";
constexpr std::string_view at_checked_exit = "check_eq(checked.exit_code, 0)";
constexpr std::string_view at_idled_exit = "check_eq(idled.exit_code, 0)";
constexpr std::string_view at_empty_stdout = "check(\n        run.stdout_only_white_space()";
constexpr std::string_view at_hook_json =
    R"(check(contains(run.stdout_text, "hookSpecificOutput"))";
constexpr std::string_view at_body =
    R"(check(contains(run.stdout_text, "Hello from integration test"))";
constexpr std::string_view at_xml = R"(check(contains(run.stdout_text, "zav_messages"))";
constexpr std::string_view at_has_messages_cleared =
    R"(check(!path_exists(perch / ".has-messages"))";
constexpr std::string_view at_delivered_count = "check_eq(spool.count_messages(SpoolDb::delivered)";
constexpr std::string_view at_pending_count = "check_eq(spool.count_messages(SpoolDb::pending)";
constexpr std::string_view at_chain_delivered = "check(contains(checked.stdout_text";
constexpr std::string_view at_chain_no_has_messages =
    R"(check_plain(!path_exists(perch / ".has-messages"))";
constexpr std::string_view at_chain_no_idle_ready =
    R"(check_plain(!path_exists(perch / ".idle-ready"))";
constexpr std::string_view at_has_messages_set = R"(check(path_exists(perch / ".has-messages"))";
constexpr std::string_view at_no_reprint = "check(idled.stdout_lacks(";
constexpr std::string_view at_cache_populated = "check(path_exists(cache)";
constexpr std::string_view at_cache_session =
    R"(check(contains(content, "test-session-cache-006"))";
constexpr std::string_view at_cache_agent = R"(check(contains(content, "cache-agent"))";
// A failed read of the cache is a setup failure of the fixture; it points at the case's call.
constexpr std::string_view at_cache_read = "read_utf8_file(cache)";
constexpr std::string_view at_idle_no_stdout = "check(run.stdout_text.empty()";
constexpr std::string_view at_inbox_remains = "check_eq(messages, 1u";
constexpr std::string_view at_idle_ready_set = R"(check(path_exists(perch / ".idle-ready"))";
constexpr std::string_view at_idle_ready_cleared = R"(check(!path_exists(perch / ".idle-ready"))";

// The source file of each case, under tests/hook_chain.
std::string_view case_file(std::string_view case_name) {
    if (case_name == chain) {
        return "full_chain_case.cpp";
    }
    if (case_name == drains || case_name == no_messages) {
        return "delivery_cases.cpp";
    }
    if (case_name == cache) {
        return "session_cache_case.cpp";
    }
    return "idle_state_cases.cpp";
}

// "at tests/hook_chain/FILE.cpp:LINE" for the line where `text` (which may span lines) first
// starts in the case's function; "" when the function does not hold it.
std::string location_line(std::string_view case_name, std::string_view text) {
    const std::string relative = "tests/hook_chain/" + std::string(case_file(case_name));
    const std::string source = read_whole_file(fs::path(HOOK_CHAIN_SOURCE_ROOT) / relative);
    const std::size_t start = source.find("void " + std::string(case_name) + "() {\n");
    const std::size_t end = source.find("\n}\n", start);
    const std::size_t at = source.find(text, start);
    if (start == std::string::npos || at == std::string::npos || at > end) {
        return {};
    }
    const auto lines_before =
        std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    return "at " + relative + ":" + std::to_string(lines_before + 1);
}

std::vector<Entry> catalogue() {
    const std::int64_t killed = HOOK_CHAIN_KILLED_EXIT_CODE;

    return {
        // A conforming tool passes every case, running the subcommands the case needs.
        {"", chain, "deliver hook-check hook-idle", passes},
        {"", clears_idle, "hook-check", passes},
        {"", drains, "hook-check", passes},
        {"", no_messages, "hook-check", passes},
        {"", idle_poll, "hook-idle", passes},
        {"", sets_idle, "hook-idle", passes},
        {"", cache, "hook-check", passes}, // its cache is the JSON object {"SESSION":"AGENT"}

        // A non-zero exit fails every case at its first exit-code test, with or without the
        // case's own message, and nothing after it runs.
        {"exit_255", chain, "deliver!", fails_eq(255, 0, deliver_exit_0), at_deliver_exit},
        {"exit_255", clears_idle, "hook-check!", fails_eq(255, 0), at_run_exit},
        {"exit_255", drains, "hook-check!", fails_eq(255, 0, exit_0), at_run_exit},
        {"exit_255", no_messages, "hook-check!", fails_eq(255, 0, exit_0), at_run_exit},
        {"exit_255", idle_poll, "hook-idle!", fails_eq(255, 0), at_run_exit},
        {"exit_255", sets_idle, "hook-idle!", fails_eq(255, 0, idle_exit_0), at_run_exit},
        {"exit_255", cache, "hook-check!", fails_eq(255, 0), at_run_exit},
        {"check_exits_2", chain, "deliver hook-check!", fails_eq(2, 0), at_checked_exit},
        {"idle_exits_3", chain, "deliver hook-check hook-idle!", fails_eq(3, 0), at_idled_exit},
        // A kill reads as 128 + the signal on POSIX; on Windows as the code the process was
        // terminated with, which is 2^31 or above and so reads as negative.
        {"killed_by_signal", sets_idle, "hook-idle!", fails_eq(killed, 0, idle_exit_0),
         at_run_exit},
        {"killed_by_signal", chain, "deliver!", fails_eq(killed, 0, deliver_exit_0),
         at_deliver_exit},
        // A name the fake does not know makes it refuse (98), so no entry passes by a typo.
        {"no_such_fault", no_messages, "", fails_eq(98, 0, exit_0), at_run_exit},

        // The runner.
        // A tool that gives up its input unread: the case goes on and judges what the tool did.
        {"exit_without_reading_input", no_messages, "hook-check!", passes},
        {"exit_without_reading_input", drains, "hook-check!", passes},
        {"exit_without_reading_input", sets_idle, "hook-idle!", passes},
        {"exit_without_reading_input", chain, "deliver! hook-check!",
         fails_got(wants_delivered, hook_output("zav_messages", "test-sender", "")),
         at_chain_delivered},
        {"stderr_8mib_before_stdout", drains, "hook-check!", passes},
        {"stderr_8mib_before_stdout", chain, "deliver! hook-check! hook-idle!", passes},
        // Invalid UTF-8 reads as U+FFFD, one per maximal invalid subpart.
        {"invalid_utf8_stdout", no_messages, "hook-check!",
         fails_got(empty_stdout, "ok " + std::string(fffd) + std::string(fffd) + "( " +
                                     std::string(fffd) + " " + std::string(fffd) +
                                     std::string(fffd) + std::string(fffd) + " " +
                                     std::string(fffd) + "\n"),
         at_empty_stdout},
        {"invalid_utf8_stdout", drains, "hook-check!", passes},
        // The holder makes .idle-ready only after the hold, so these pass only if the run
        // waited for the pipes to close.
        {"background_child_holds_pipes", sets_idle, "hook-idle!", passes},
        {"background_child_holds_pipes", idle_poll, "hook-idle!", passes},
        {"background_child_holds_pipes", chain, "deliver hook-check hook-idle!", passes},
        // deliver sees the suite's own ZAV_SESSION_ID, unchanged.
        {"deliver_exits_1_showing_zav_session_id",
         chain,
         "deliver!",
         fails_eq(1, 0, std::string(deliver_exit_0) + "ZAV_SESSION_ID=outer-session-9\n"),
         at_deliver_exit,
         {{"ZAV_SESSION_ID", "outer-session-9"}}},

        // The delivery cases.
        {"check_prints_whitespace_only", no_messages, "hook-check!", passes},
        {"check_prints_empty_object", no_messages, "hook-check!",
         fails_got(empty_stdout, " {}\r\n"), at_empty_stdout},
        {"check_prints_empty_object", cache, "hook-check!", passes},
        {"check_prints_empty_object", clears_idle, "hook-check!", passes},
        {"check_prints_body_without_hookSpecificOutput", drains, "hook-check!",
         fails_got(wants_hook_json, "<zav_messages><message from=\"friend\">"
                                    "Hello from integration test</message></zav_messages>\n"),
         at_hook_json},
        {"check_prints_body_without_hookSpecificOutput", chain, "deliver hook-check! hook-idle",
         passes},
        {"check_escapes_angle_brackets_in_json", drains, "hook-check!", passes},
        {"check_escapes_angle_brackets_in_json", chain, "deliver hook-check! hook-idle", passes},
        {"check_capitalizes_hookSpecificOutput", drains, "hook-check!",
         fails_got(wants_hook_json,
                   hook_output("zav_messages", "friend", "Hello from integration test",
                               "HookSpecificOutput")),
         at_hook_json},
        {"check_uppercases_zav_messages", drains, "hook-check!",
         fails_got(wants_xml, hook_output("ZAV_MESSAGES", "friend", "Hello from integration test")),
         at_xml},
        {"check_lowercases_body", drains, "hook-check!",
         fails_got(wants_body,
                   hook_output("zav_messages", "friend", "hello from integration test")),
         at_body},
        // In the JSON the body's final line feed is the two characters \n.
        {"check_lowercases_body", chain, "deliver hook-check!",
         fails_got(wants_delivered,
                   hook_output("zav_messages", "test-sender", R"(chain test message\n)")),
         at_chain_delivered},
        {"check_escapes_spaces_in_body", drains, "hook-check!",
         fails_got(wants_body, hook_output("zav_messages", "friend",
                                           R"(Hello\u0020from\u0020integration\u0020test)")),
         at_body},
        {"check_escapes_spaces_in_body", chain, "deliver hook-check!",
         fails_got(wants_delivered,
                   hook_output("zav_messages", "test-sender", R"(Chain\u0020test\u0020message\n)")),
         at_chain_delivered},
        {"check_leaves_has_messages", drains, "hook-check!",
         fails(".has-messages sentinel should be cleared after hook-check drain"),
         at_has_messages_cleared},
        {"check_leaves_has_messages", chain, "deliver hook-check!",
         fails(std::string(chain_no_has_messages)), at_chain_no_has_messages},
        {"check_deletes_row", drains, "hook-check!",
         fails_eq(0, 1, "spool message should be marked delivered after hook-check"),
         at_delivered_count},
        {"check_adds_pending_row", drains, "hook-check!",
         fails_eq(1, 0, "no pending messages should remain after hook-check"), at_pending_count},
        // The seeded row has created_at 0 and ttl_seconds 0 and must count as pending.
        {"check_treats_zero_ttl_as_expired", drains, "hook-check!", fails_got(wants_hook_json, ""),
         at_hook_json},

        // The session cache case.
        {"cache_in_agent_dir", cache, "hook-check!",
         fails("session cache should be populated after hook-check lookup"), at_cache_populated},
        {"cache_as_one_line", cache, "hook-check!", passes},
        {"cache_entry_as_object", cache, "hook-check!", passes},
        {"cache_line_per_session", cache, "hook-check!", passes},
        {"cache_names_session_only", cache, "hook-check!",
         fails_got("session cache should map session_id to zav_id, got: ",
                   R"({"session_id":"test-session-cache-006"})"),
         at_cache_agent},
        {"cache_names_agent_only", cache, "hook-check!",
         fails_got("session cache should contain the session_id, got: ",
                   R"({"zav_id":"cache-agent"})"),
         at_cache_session},
        {"cache_as_directory", cache, "hook-check!",
         fails("setup failed: read file " + std::string(cache_path_token) + ": " +
               errc_text(std::errc::is_a_directory)),
         at_cache_read},
        {"cache_invalid_utf8", cache, "hook-check!",
         fails("setup failed: read file " + std::string(cache_path_token) +
               ": stream did not contain valid UTF-8"),
         at_cache_read},

        // The idle-state cases.
        {"idle_prints_json_line", sets_idle, "hook-idle!", passes},
        {"idle_prints_json_line", idle_poll, "hook-idle!",
         fails_got(idle_no_stdout, "{\"decision\":\"approve\"}\n"), at_idle_no_stdout},
        {"idle_prints_json_line", chain, "deliver hook-check hook-idle!", passes},
        {"idle_prints_newline", idle_poll, "hook-idle!", fails_got(idle_no_stdout, "\n"),
         at_idle_no_stdout},
        {"idle_skips_idle_ready", sets_idle, "hook-idle!",
         fails(".idle-ready should be set by hook-idle"), at_idle_ready_set},
        {"idle_skips_idle_ready", idle_poll, "hook-idle!",
         fails(".idle-ready should be set after hook-idle completes"), at_idle_ready_set},
        {"idle_skips_idle_ready", chain, "deliver hook-check hook-idle!",
         fails(".idle-ready should be set after hook-idle"), at_idle_ready_set},
        {"idle_creates_dir", sets_idle, "hook-idle!", passes},
        {"idle_creates_dir", idle_poll, "hook-idle!", passes},
        {"check_leaves_agent_dir_untouched", clears_idle, "hook-check!",
         fails(".idle-ready should be cleared by hook-check (agent is busy)"),
         at_idle_ready_cleared},
        {"check_creates_idle_ready", clears_idle, "hook-check!",
         fails(".idle-ready should be cleared by hook-check (agent is busy)"),
         at_idle_ready_cleared},
        {"idle_deletes_msg", idle_poll, "hook-idle!", fails_eq(0, 1, inbox_remains),
         at_inbox_remains},
        {"idle_renames_msg_to_txt", idle_poll, "hook-idle!", fails_eq(0, 1, inbox_remains),
         at_inbox_remains},
        {"idle_adds_second_msg", idle_poll, "hook-idle!", fails_eq(2, 1, inbox_remains),
         at_inbox_remains},
        {"idle_renames_msg_to_other_msg", idle_poll, "hook-idle!", passes},
        {"idle_renames_to_MSG_upper", idle_poll, "hook-idle!", fails_eq(0, 1, inbox_remains),
         at_inbox_remains},
        {"idle_renames_to_dot_msg", idle_poll, "hook-idle!", fails_eq(0, 1, inbox_remains),
         at_inbox_remains},

        // The full chain case.
        {"deliver_exits_1_with_stderr", chain, "deliver!",
         fails_eq(1, 0,
                  std::string(deliver_exit_0) +
                      "zav deliver: cannot store the message for \"chain-agent\": "
                      "<spool.db> is locked & busy\r\n\tretry later\n"),
         at_deliver_exit},
        {"deliver_no_has_messages", chain, "deliver!",
         fails(".has-messages should be set after deliver"), at_has_messages_set},
        {"check_creates_idle_ready", chain, "deliver hook-check!",
         fails(std::string(chain_no_idle_ready)), at_chain_no_idle_ready},
        {"idle_reprints_body", chain, "deliver hook-check hook-idle!",
         fails("hook-idle should NOT re-output already drained messages"), at_no_reprint},
    };
}

std::string entry_name(const testing::TestParamInfo<Entry>& info) {
    const Entry& entry = info.param;
    std::string name = entry.fault.empty() ? "conforming" : std::string(entry.fault);
    name += "_in_";
    name += entry.case_name;
    return name;
}

// Replaces the token of the expected text by the session cache path of the case's home.
std::string with_cache_path(std::string text, const std::string& home) {
    const std::size_t at = text.find(cache_path_token);
    if (at != std::string::npos) {
        const fs::path cache_file = fs::path(home) / ".qel" / "zavery" / ".session-cache";
        text.replace(at, cache_path_token.size(), cache_file.string());
    }
    return text;
}

class FaultCatalogue : public testing::TestWithParam<Entry> {};

TEST_P(FaultCatalogue, SuiteGivesTheExactVerdict) {
    const Entry& entry = GetParam();
    const ScratchDirectory scratch;
    const fs::path temp = scratch.path() / "tmp";
    fs::create_directory(temp);
    const fs::path junit = scratch.path() / "report.xml";
    const fs::path log = scratch.path() / "runs.log";

    std::vector<process::EnvVar> env = temp_directory_environment(temp);
    env.push_back({"HOOK_CHAIN_FAKE_FAULT", std::string(entry.fault)});
    env.push_back({"HOOK_CHAIN_FAKE_LOG", log.string()});
    env.insert(env.end(), entry.env.begin(), entry.env.end());
    const process::Outcome outcome =
        run_fault_suite({"--exact", std::string(entry.case_name), "--junit", junit.string()}, env);

    EXPECT_EQ(outcome.exit_code, entry.failure ? 101 : 0)
        << "the suite said:\n"
        << outcome.stdout_bytes << outcome.stderr_bytes;

    const std::vector<FakeRun> runs =
        fs::exists(log) ? read_fake_log(read_whole_file(log)) : std::vector<FakeRun>{};
    EXPECT_EQ(runs_summary(runs), entry.runs);
    // All runs of a case share one sandbox home in the temporary directory, and the home is
    // gone once the case has ended, failed or not.
    for (const auto& run : runs) {
        EXPECT_EQ(run.home, runs.front().home);
        EXPECT_EQ(fs::path(run.home).parent_path(), temp);
    }
    EXPECT_EQ(entries_of(temp), std::vector<std::string>{});

    const std::vector<JunitCase> cases = read_junit(read_whole_file(junit));
    ASSERT_EQ(cases.size(), 1u) << "only the selected case may run";
    EXPECT_EQ(cases.front().name, entry.case_name);
    if (!entry.failure) {
        EXPECT_EQ(cases.front().failure, std::nullopt);
        return;
    }
    ASSERT_TRUE(cases.front().failure.has_value()) << "the case passed";
    // The message, then the line that failed.
    const std::string location = location_line(entry.case_name, entry.at);
    ASSERT_FALSE(location.empty()) << "no line of " << entry.case_name << " holds " << entry.at;
    const std::string expected =
        with_cache_path(*entry.failure, runs.empty() ? std::string() : runs.front().home);
    EXPECT_EQ(*cases.front().failure, expected + "\n" + location);
    EXPECT_EQ(cases.front().failure_attribute, expected.substr(0, expected.find('\n')));
}

INSTANTIATE_TEST_SUITE_P(Catalogue, FaultCatalogue, testing::ValuesIn(catalogue()), entry_name);

// The other cases are not held up while a background process keeps one case's tool run
// waiting: with every case on a thread of its own, the four cases that never run hook-idle
// end first, and only the three that do wait for the holders. The holders let go only once
// the console shows four verdicts, so the order does not depend on how fast anything runs; a
// runner that held the other cases up would show none, and the holders' long hold would
// outlast the test.
TEST(FaultSuite, PipeHolderDelaysOnlyTheCasesThatRunHookIdle) {
    const ScratchDirectory scratch;
    const fs::path temp = scratch.path() / "tmp";
    fs::create_directory(temp);
    const fs::path junit = scratch.path() / "report.xml";
    const fs::path console_file = scratch.path() / "console.txt";
    const fs::path release = scratch.path() / "release";
    std::ofstream(console_file, std::ios::binary).flush();

    std::vector<process::EnvVar> env = temp_directory_environment(temp);
    env.push_back({"HOOK_CHAIN_FAKE_FAULT", "background_child_holds_pipes"});
    env.push_back({"HOOK_CHAIN_FAKE_HOLD_MS",
                   std::to_string(std::chrono::milliseconds(std::chrono::minutes(10)).count())});
    env.push_back({"HOOK_CHAIN_FAKE_RELEASE", release.string()});
    std::atomic<bool> suite_ended{false};
    std::thread releaser([&] {
        const auto verdicts = [&] {
            const std::string text = read_whole_file(console_file);
            std::size_t count = 0;
            for (std::size_t at = text.find("\ntest "); at != std::string::npos;
                 at = text.find("\ntest ", at + 1)) {
                ++count;
            }
            return count;
        };
        while (verdicts() < 4 && !suite_ended.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ofstream(release, std::ios::binary).flush();
    });
    process::Outcome outcome;
    try {
        outcome =
            process::run_process({fault_suite_path(),
                                  {"--test-threads", "7", "--junit", junit.string()},
                                  env,
                                  {},
                                  {process::StandardOutput::Kind::file, console_file.string()}});
    } catch (...) {
        suite_ended = true;
        releaser.join();
        throw;
    }
    suite_ended = true;
    releaser.join();
    outcome.stdout_bytes = read_whole_file(console_file);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.stdout_bytes;

    // The console reports each case as it ends: "test NAME ... ok", one line each (with the
    // platform's line end).
    std::vector<std::string> order;
    std::string_view console = outcome.stdout_bytes;
    while (!console.empty()) {
        std::string_view line = console.substr(0, console.find('\n'));
        console.remove_prefix(std::min(console.size(), line.size() + 1));
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.starts_with("test ")) {
            const std::size_t verdict = line.rfind(" ... ");
            ASSERT_NE(verdict, std::string_view::npos) << line;
            order.emplace_back(line.substr(5, verdict - 5));
            EXPECT_EQ(line.substr(verdict + 5), "ok") << line;
        }
    }
    ASSERT_EQ(order.size(), 7u) << outcome.stdout_bytes;
    const std::set<std::string> quick{std::string(clears_idle), std::string(drains),
                                      std::string(no_messages), std::string(cache)};
    EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 4), quick)
        << outcome.stdout_bytes;
    EXPECT_EQ(read_junit(read_whole_file(junit)).size(), 7u);
    EXPECT_EQ(entries_of(temp), std::vector<std::string>{});
}

// A tool that floods both outputs past the runner's bound: the runner keeps the bound's worth
// of each and counts the rest; the failure message embeds a mebibyte of the output and says
// how much more there was, the transcripts their usual 64 KiB; so console and report stay
// small, whatever the tool printed.
TEST(FaultSuite, AFloodPastTheBoundIsCutAndCountedInEveryReport) {
    const ScratchDirectory scratch;
    const fs::path temp = scratch.path() / "tmp";
    fs::create_directory(temp);
    const fs::path junit = scratch.path() / "report.xml";
    const std::uint64_t flood = process::max_kept_output + (std::uint64_t{3} << 20);

    std::vector<process::EnvVar> env = temp_directory_environment(temp);
    env.push_back({"HOOK_CHAIN_FAKE_FAULT", "floods_both_outputs"});
    env.push_back({"HOOK_CHAIN_FAKE_FLOOD_BYTES", std::to_string(flood)});
    const process::Outcome outcome =
        run_fault_suite({"--exact", std::string(drains), "--junit", junit.string()}, env);
    ASSERT_EQ(outcome.exit_code, 101) << outcome.stderr_bytes;

    // After the flood the tool gives its usual answer, which the bound has left out: the note
    // says that what was left out is more than white space.
    const std::uint64_t printed =
        flood + hook_output("zav_messages", "friend", "Hello from integration test").size();
    const std::string message =
        std::string(wants_hook_json) + std::string(harness::max_embedded_text, 'f') + " ... and " +
        std::to_string(printed - harness::max_embedded_text) + " more bytes (not only white space)";
    const std::string report = read_whole_file(junit);
    const std::vector<JunitCase> cases = read_junit(report);
    ASSERT_EQ(cases.size(), 1u);
    ASSERT_TRUE(cases.front().failure.has_value());
    // The message, then the line that failed.
    const std::string located = message + "\n" + location_line(drains, at_hook_json);
    EXPECT_TRUE(*cases.front().failure == located)
        << "the failure's text (" << cases.front().failure->size() << " bytes) ends in "
        << cases.front().failure->substr(cases.front().failure->size() - 40);
    EXPECT_NE(outcome.stdout_bytes.find(message), std::string::npos) << "not on the console";

    // The transcript counts every byte past the 64 KiB it shows.
    const std::string shown = "\"" + std::string(64 * 1024, 'f') + "\" and ";
    for (const std::uint64_t total : {printed, flood}) {
        const std::string line = shown + std::to_string(total - 64 * 1024) + " more bytes";
        EXPECT_NE(outcome.stdout_bytes.find(line), std::string::npos)
            << "no transcript line counting " << total << " bytes";
    }
    EXPECT_LT(outcome.stdout_bytes.size(), 2 * harness::max_embedded_text);
    EXPECT_LT(report.size(), 2 * harness::max_embedded_text);
    EXPECT_EQ(entries_of(temp), std::vector<std::string>{});
}

// Removes a directory with everything in it when it goes.
class RemovedAtEnd {
public:
    explicit RemovedAtEnd(fs::path path) : path_(std::move(path)) {}
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
    ~RemovedAtEnd() { remove_tree(path_); }

private:
    fs::path path_;
};

// A relative temporary directory still gives each tool run an absolute home, one that a
// tool changing its directory finds again.
TEST(FaultSuite, ARelativeTemporaryDirectoryGivesTheToolAnAbsoluteHome) {
    const ScratchDirectory scratch;
    const fs::path log = scratch.path() / "runs.log";
    // In the current directory, which the suite inherits, so that a relative path reaches it
    // whatever drive the system's temporary directory lies on.
    const fs::path relative =
        "hook_chain-relative-tmp-" + std::to_string(platform::current_process_id());
    fs::create_directory(relative);
    const RemovedAtEnd removed(fs::absolute(relative));
    const fs::path temp = fs::absolute(relative);

    std::vector<process::EnvVar> env = temp_directory_environment(relative);
    env.push_back({"HOOK_CHAIN_FAKE_FAULT", ""});
    env.push_back({"HOOK_CHAIN_FAKE_LOG", log.string()});
    const process::Outcome outcome = run_fault_suite({}, env);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stdout_bytes;

    const std::vector<FakeRun> runs = read_fake_log(read_whole_file(log));
    EXPECT_EQ(runs.size(), 9u) << runs_summary(runs);
    for (const auto& run : runs) {
        EXPECT_TRUE(fs::path(run.home).is_absolute()) << run.home;
        EXPECT_TRUE(fs::equivalent(fs::path(run.home).parent_path(), temp)) << run.home;
    }
    EXPECT_EQ(entries_of(temp), std::vector<std::string>{});
}

} // namespace
} // namespace hook_chain::faults
