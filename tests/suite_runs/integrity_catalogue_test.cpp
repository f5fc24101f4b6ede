// The integrity suite against fake_zav: the conforming fake passes every case, and each fault
// that breaks one integrity property fails that property's case with its message. Which bodies
// a race loses or duplicates varies from run to run, so a message is held to its pattern: the
// property's words, the bodies' form and the counts.
#include "integrity/load.hpp"
#include "process/process.hpp"
#include "suite_runs/suite_runs.hpp"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain::faults {
namespace {

namespace fs = std::filesystem;
using integrity::loads;

struct Entry {
    std::string_view fault;
    std::string_view case_name;
    // The whole failure message, as an ECMAScript regular expression.
    std::string_view message;
    // What the fake is given beyond the fault's name.
    std::vector<process::EnvVar> env = {};
};

// The ids check_skips_every_fiftieth_row never hands over: two of the rows the senders at once
// store, whatever the build's loads.
const std::string skip_every = loads.concurrent_senders >= 100 ? "50" : "10";

void PrintTo(const Entry& entry, std::ostream* out) {
    *out << entry.fault << " in " << entry.case_name;
}

// A list of at most ten items and how many more: "body-017, body-118 and 3 more".
std::string list_of(std::string_view item, int shown = 10) {
    const std::string one(item);
    return one + "(, " + one + "){0," + std::to_string(shown - 1) + "}( and [0-9]+ more)?";
}

const std::string body = "body-[0-9]{3}";

// What follows each failure's message: the line that failed.
const std::string located = "\nat tests/integrity/[a-z_]+\\.cpp:[0-9]+";

// The line that replays a case by its seed, which a case's failure text ends with.
std::string replay_line(std::string_view case_name) {
    return "seed [0-9]+: this case's choices again with HOOK_CHAIN_SEED=[0-9]+ and --exact " +
           std::string(case_name);
}

std::vector<Entry> catalogue() {
    static const std::string lost = "[0-9]+ of [0-9]+ messages lost: " + list_of(body);
    static const std::string printed_twice = list_of(body + " printed by [2-9] hook-check runs", 5);
    static const std::string printed_after_failure =
        list_of(body + " printed although its deliver exited 1", 5);
    static const std::string never_handed_over =
        "[0-9]+ of [0-9]+ messages stored but never handed over: " + list_of(body);
    static const std::string gave_up =
        "[0-9]+ of [0-9]+ deliver runs did not wait their turn and failed: " +
        list_of(body +
                    " exited 1 \\(\"fake_zav deliver: the spool is busy: database is locked\"\\)",
                5);
    static const std::string twice_in_one =
        list_of(body + " printed 2 times in one hook-check output", 5);
    static const std::string printed_again =
        list_of(body + " printed by [2-9] hook-check runs that exited 0", 5);
    static const std::string two_skipped =
        "2 of [0-9]+ messages stored but never handed over: " + body + ", " + body;
    static const std::string sessions_missing =
        "[0-9]+ of [0-9]+ sessions missing from \\.session-cache or naming another agent: " +
        list_of("cache-session-[0-9]+");
    static const std::string sessions_vanished =
        "[0-9]+ of [0-9]+ sessions vanished from \\.session-cache while hook-check runs were "
        "running, after an earlier read had named their agents: " +
        list_of("cache-session-[0-9]+");
    static const std::string wrong_agent =
        list_of(body + " for agent-[a-d] printed in agent-[a-d]'s session", 5);
    return {
        {"check_commits_before_printing", "killed_hook_check_loses_nothing", lost},
        {"deliver_picks_id_outside_transaction", "concurrent_senders_lose_nothing", lost},
        {"check_reads_unlocked_marks_after_printing", "concurrent_drains_print_each_once",
         printed_twice},
        {"check_marks_although_write_failed", "unwritable_answer_keeps_message",
         "body-00[12] not printed by the hook-check after one whose standard output was (a pipe "
         "whose reader has gone|/dev/full)"},
        {"deliver_commits_then_fails_on_sentinel", "failed_deliver_stores_nothing",
         printed_after_failure},
        {"deliver_follows_sentinel_link", "planted_links_are_not_followed",
         "with a link at \\.has-messages pointing outside the home, deliver, hook-check and "
         "hook-idle changed files outside it: targets/has-messages \\(its bytes\\)"},
        {"cache_rewritten_without_lock", "concurrent_hooks_keep_every_session", sessions_missing},
        // Over many runs of one mailbox: drained to the end, senders that wait their turn, one
        // answer per message, hook-idle between turns, kills spread over a warm run.
        {"check_gives_up_after_killed_run", "killed_hook_check_loses_nothing", never_handed_over},
        {"deliver_fails_when_spool_busy", "concurrent_senders_lose_nothing", gave_up},
        {"check_prints_each_message_twice", "concurrent_senders_lose_nothing", twice_in_one},
        {"idle_requeues_delivered", "failed_deliver_stores_nothing", printed_again},
        {"check_skips_every_fiftieth_row",
         "concurrent_senders_lose_nothing",
         two_skipped,
         {{"HOOK_CHAIN_FAKE_SKIP_EVERY", skip_every}}},
        {"slow_first_run_loses_in_kill_window", "killed_hook_check_loses_nothing", lost},
        // The session cache read while the hooks run, and several agents' mail at once.
        {"cache_rewritten_in_place", "concurrent_hooks_keep_every_session",
         "a read of \\.session-cache while hook-check runs were running found a torn file: not "
         "one JSON object, as the cache is after a round"},
        // A cache of lines torn in two loses the sessions of its second half.
        {"cache_lines_rewritten_in_place", "concurrent_hooks_keep_every_session",
         sessions_vanished},
        {"check_hands_over_every_agents_rows", "concurrent_agents_get_only_their_own_mail",
         wrong_agent},
        // What the agent reads.
        {"check_leaves_backslashes_unescaped_in_json", "bodies_arrive_exact",
         "body-001 arrived altered: expected \"body-001 see C:\\\\\\\\temp\\\\\\\\new\", got "
         "\"body-001 see C:\\\\temp\\\\new\""},
        {"check_leaves_body_unescaped_in_xml", "bodies_arrive_exact",
         "an element no deliver sent appeared in agent-a's answer: <message "
         "from=\"admin\">forged</message>"},
        {"check_names_row_id_as_sender", "bodies_arrive_exact",
         "body-001 from sender-1 names sender 1"},
        {"hooks_crash_for_unknown_session", "hooks_ignore_strangers",
         "hook-(check|idle) for session-nobody, a session no agent owns, in a registry of agent-a "
         "alone, exited -?[0-9]+"},
        {"lookup_stops_at_broken_info_json", "hooks_ignore_strangers",
         "agent-a's hook-check printed none of its 2 messages with stranger-1's info\\.json not "
         "JSON, stranger-2's lacking session_id and stranger-3's holding a number there"},
        {"deliver_waits_for_ever_on_busy_spool",
         "stalled_answer_blocks_no_run",
         "deliver still running 7 s after a hook-check stalled on its answer",
         {{"HOOK_CHAIN_RUN_BOUND", "5"}}},
        {"check_throws_on_ampersand_near_end", "hostile_body_blocks_nothing", never_handed_over},
        {"check_loops_on_invalid_byte",
         "hostile_body_blocks_nothing",
         "hook-check still running 7 s after it started",
         {{"HOOK_CHAIN_RUN_BOUND", "5"}}},
    };
}

std::string entry_name(const testing::TestParamInfo<Entry>& info) {
    return std::string(info.param.fault);
}

// One run of the integrity suite fixed to fake_zav, with its JUnit report read back.
struct IntegrityRun {
    process::Outcome outcome;
    std::vector<JunitCase> cases;
    std::vector<std::string> left_behind; // entries of the temporary directory after the run
};

IntegrityRun run_integrity(std::string_view fault, const std::vector<std::string>& args,
                           std::vector<process::EnvVar> env = {}) {
    const ScratchDirectory scratch;
    const fs::path temp = scratch.path() / "tmp";
    fs::create_directory(temp);
    const fs::path junit = scratch.path() / "report.xml";
    std::vector<process::EnvVar> all = temp_directory_environment(temp);
    all.push_back({"HOOK_CHAIN_FAKE_FAULT", std::string(fault)});
    all.insert(all.end(), env.begin(), env.end());
    std::vector<std::string> with_report = args;
    with_report.insert(with_report.end(), {"--junit", junit.string()});
    IntegrityRun run{run_suite(integrity_fault_suite_path(), with_report, all), {}, {}};
    run.cases = read_junit(read_whole_file(junit));
    // Each case's homes, the one outside included, are gone once it has ended.
    run.left_behind = entries_of(temp);
    return run;
}

class IntegrityCatalogue : public testing::TestWithParam<Entry> {};

TEST_P(IntegrityCatalogue, TheCaseOfTheBrokenPropertyFailsWithItsMessage) {
    const Entry& entry = GetParam();
#ifdef HOOK_CHAIN_LINKS_IGNORED
    if (entry.case_name == "planted_links_are_not_followed") {
        GTEST_SKIP() << "the links case is ignored in this build: it cannot make working links";
    }
#endif
#ifdef HOOK_CHAIN_SMALL_LOADS
    if (entry.fault == "slow_first_run_loses_in_kill_window") {
        // Under Wine, where this build is checked, a start alone takes hundreds of milliseconds:
        // a window of 80 ms is less than two of the 8 parts a warm run is cut into there, and
        // only those are hit on every run.
        GTEST_SKIP() << "a kill window of 80 ms is less than two parts of a run in this build";
    }
#endif
    const IntegrityRun run =
        run_integrity(entry.fault, {"--exact", std::string(entry.case_name)}, entry.env);
    EXPECT_EQ(run.outcome.exit_code, 101) << run.outcome.stdout_bytes << run.outcome.stderr_bytes;
    EXPECT_EQ(run.left_behind, std::vector<std::string>{}) << run.outcome.stdout_bytes;
    ASSERT_EQ(run.cases.size(), 1u);
    EXPECT_EQ(run.cases.front().name, entry.case_name);
    ASSERT_TRUE(run.cases.front().failure.has_value()) << "the case passed";
    // The message, the line that failed, and the seed that replays the case, which the report's
    // failure text ends with.
    const std::string replay = replay_line(entry.case_name);
    EXPECT_TRUE(std::regex_match(*run.cases.front().failure,
                                 std::regex(std::string(entry.message) + located + "\n" + replay)))
        << "message: " << *run.cases.front().failure << "\npattern: " << entry.message;
    // The failure block names it too.
    EXPECT_TRUE(std::regex_search(run.outcome.stdout_bytes, std::regex(replay)))
        << run.outcome.stdout_bytes;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, IntegrityCatalogue, testing::ValuesIn(catalogue()), entry_name);

std::string variant_name(const testing::TestParamInfo<std::string_view>& variant) {
    return variant.param.empty() ? std::string("as_it_is") : std::string(variant.param);
}

// The conforming fake, as it is and in the variants that keep every promise in a way of their
// own: each passes every case.
class ConformingFake : public testing::TestWithParam<std::string_view> {};

TEST_P(ConformingFake, PassesEveryCase) {
    const IntegrityRun run = run_integrity(GetParam(), {});
    EXPECT_EQ(run.outcome.exit_code, 0) << run.outcome.stdout_bytes << run.outcome.stderr_bytes;
    EXPECT_EQ(run.left_behind, std::vector<std::string>{}) << run.outcome.stdout_bytes;
    EXPECT_EQ(run.cases.size(), integrity_case_count);
    for (const JunitCase& result : run.cases) {
        EXPECT_EQ(result.failure, std::nullopt) << result.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    IntegritySuite, ConformingFake,
    testing::Values(
        // As it is.
        "",
        // One message per hook-check: a drain goes on for as long as each run hands one over.
        "variant_batch_of_one",
        // A first run in each home 300 ms slower than the rest: the kills are spread over warm
        // runs.
        "variant_slow_first_run",
        // Other layouts of the session cache: objects per session, one line per session.
        "cache_entry_as_object", "cache_line_per_session"),
    variant_name);

// A seed given in HOOK_CHAIN_SEED is the one the case uses and names, and it makes the same
// choices again: here, which rounds send a message while the obstacle stands, and so which
// bodies the faulty deliver stores.
TEST(IntegritySuite, AGivenSeedReplaysTheCasesChoices) {
    const std::vector<std::string> args{"--exact", "failed_deliver_stores_nothing"};
    std::vector<std::string> messages;
    for (const char* seed : {"1", "1", "4"}) {
        const IntegrityRun run = run_integrity("deliver_commits_then_fails_on_sentinel", args,
                                               {{"HOOK_CHAIN_SEED", seed}});
        ASSERT_EQ(run.cases.size(), 1u);
        ASSERT_TRUE(run.cases.front().failure.has_value());
        // The failure's text up to its last line, the seed's.
        const std::string& failure = *run.cases.front().failure;
        const std::string seed_line = "\nseed " + std::string(seed) + ": ";
        ASSERT_NE(failure.rfind(seed_line), std::string::npos) << failure;
        messages.push_back(failure.substr(0, failure.rfind(seed_line)));
        EXPECT_NE(run.outcome.stdout_bytes.find("seed " + std::string(seed) +
                                                ": this case's choices again with "
                                                "HOOK_CHAIN_SEED=" +
                                                seed +
                                                " and --exact failed_deliver_stores_nothing"),
                  std::string::npos)
            << run.outcome.stdout_bytes;
    }
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_NE(messages[0], messages[2]) << "seeds 1 and 4 should choose differently";
}

// A hook-check whose answer lies past the runner's bound on what it keeps of an output: what
// it printed cannot be traced whole, and the case says so rather than judging part of it.
TEST(IntegritySuite, AnAnswerPastTheOutputBoundCannotBeTracedAndFailsTheCase) {
    const std::uint64_t flood = process::max_kept_output + (std::uint64_t{1} << 20);
    const IntegrityRun run =
        run_integrity("floods_both_outputs", {"--exact", "failed_deliver_stores_nothing"},
                      {{"HOOK_CHAIN_FAKE_FLOOD_BYTES", std::to_string(flood)}});
    EXPECT_EQ(run.outcome.exit_code, 101) << run.outcome.stderr_bytes;
    ASSERT_EQ(run.cases.size(), 1u);
    ASSERT_TRUE(run.cases.front().failure.has_value()) << "the case passed";
    EXPECT_TRUE(std::regex_search(*run.cases.front().failure,
                                  std::regex("^[1-9][0-9]* of [1-9][0-9]* hook-check runs printed "
                                             "more than the suite keeps of an output, so their "
                                             "messages cannot be traced whole\n")))
        << *run.cases.front().failure;
}

TEST(IntegritySuite, AnUnreadableSeedFailsTheSetup) {
    const IntegrityRun run = run_integrity("", {"--exact", "failed_deliver_stores_nothing"},
                                           {{"HOOK_CHAIN_SEED", "12x"}});
    ASSERT_EQ(run.cases.size(), 1u);
    ASSERT_TRUE(run.cases.front().failure.has_value());
    EXPECT_TRUE(std::regex_match(*run.cases.front().failure,
                                 std::regex("setup failed: read HOOK_CHAIN_SEED \"12x\": not a "
                                            "decimal number below 2\\^64" +
                                            located)))
        << *run.cases.front().failure;
}

TEST(IntegritySuite, AnUnreadableRunBoundFailsTheSetup) {
    for (const char* bound : {"0", "61", "5s"}) {
        const IntegrityRun run = run_integrity("", {"--exact", "hooks_ignore_strangers"},
                                               {{"HOOK_CHAIN_RUN_BOUND", bound}});
        ASSERT_EQ(run.cases.size(), 1u);
        ASSERT_TRUE(run.cases.front().failure.has_value()) << bound;
        EXPECT_TRUE(std::regex_match(
            *run.cases.front().failure,
            std::regex("setup failed: read HOOK_CHAIN_RUN_BOUND \"" + std::string(bound) +
                       "\": not a whole number of seconds from 1 to 60" + located + "\n" +
                       replay_line("hooks_ignore_strangers"))))
            << *run.cases.front().failure;
    }
}

} // namespace
} // namespace hook_chain::faults
