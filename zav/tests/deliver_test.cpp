// zav deliver AGENT SENDER.
#include "support/case_name.hpp"
#include "support/child.hpp"
#include "support/spool_rows.hpp"
#include "support/temp_home.hpp"
#include "support/zav_run.hpp"
#include "utf8_path.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zav::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t now = 1'700'000'000;
Clock fixed_clock() {
    return [] {
        return now;
    };
}

TEST(Deliver, StoresTheBodyByteForByteAsOnePendingRow) {
    const TempHome home;
    const fs::path bob = home.register_agent("bob", "s-1");
    const std::string body("line one\r\nline two\0\xff\xfe tail", 26);

    const Outcome outcome = run({"deliver", "bob", "alice"}, env_for(home), body, fixed_clock());

    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    const std::vector<SpoolRow> rows = spool_rows(bob / "spool.db");
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].from, "alice");
    EXPECT_EQ(rows[0].body, body);
    EXPECT_EQ(rows[0].created_at, now);
    EXPECT_EQ(rows[0].ttl_seconds, 0);
    EXPECT_EQ(rows[0].delivered, 0);
    EXPECT_TRUE(fs::is_regular_file(bob / ".has-messages"));
    EXPECT_EQ(fs::file_size(bob / ".has-messages"), 0U);
}

TEST(Deliver, AppendsToAnExistingSpoolAndKeepsOlderRows) {
    const TempHome home;
    const fs::path bob = home.register_agent("bob", "s-1");
    add_spool_row(bob / "spool.db", {0, "carol", "old", 5, 0, 1});

    ASSERT_EQ(run({"deliver", "bob", "alice"}, env_for(home), "first").exit_code, 0);
    ASSERT_EQ(run({"deliver", "bob", "dave"}, env_for(home), "").exit_code, 0);

    const std::vector<SpoolRow> rows = spool_rows(bob / "spool.db");
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].body, "old");
    EXPECT_EQ(rows[0].delivered, 1);
    EXPECT_EQ(rows[1].body, "first");
    EXPECT_EQ(rows[2].from, "dave");
    EXPECT_EQ(rows[2].body, "");
    EXPECT_LT(rows[1].id, rows[2].id);
}

TEST(Deliver, FindsTheHomeThroughHomeWhenQelHomeIsUnset) {
    const TempHome home;
    const fs::path qel = home.path() / ".qel";
    write_text(qel / "zavery" / "bob" / "info.json", R"({"session_id":"s-1"})");

    const Outcome outcome =
        run({"deliver", "bob", "alice"}, {{"HOME", path_to_utf8(home.path())}}, "hi");

    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(spool_rows(qel / "zavery" / "bob" / "spool.db").size(), 1U);
}

TEST(Deliver, ToAnUnregisteredAgentFailsWithOneLineAndCreatesNothing) {
    const TempHome home;
    home.register_agent("bob", "s-1");
    fs::create_directories(home.agent("ghost")); // a directory without info.json

    for (const char* agent : {"nobody", "ghost"}) {
        const Outcome outcome = run({"deliver", agent, "alice"}, env_for(home), "hello");
        EXPECT_EQ(outcome.exit_code, 1) << agent;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(line_count(outcome.err), 1) << outcome.err;
        EXPECT_NE(outcome.err.find("not registered"), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find(path_to_utf8(home.agent(agent) / "info.json")),
                  std::string::npos)
            << outcome.err;
    }
    EXPECT_FALSE(fs::exists(home.agent("nobody")));
    EXPECT_TRUE(fs::is_empty(home.agent("ghost")));
}

TEST(Deliver, RejectsAgentNamesThatAreNotPlain) {
    const TempHome home;
    // A registered agent one level up: "../outside" would reach it if names went unchecked.
    write_text(home.path() / "outside" / "info.json", R"({"session_id":"s-1"})");
    home.register_agent("bob", "s-1");

    for (const std::string agent : {"../outside", "bob/..", "", ".", ".."}) {
        const Outcome outcome = run({"deliver", agent, "alice"}, env_for(home), "hello");
        EXPECT_EQ(outcome.exit_code, 1) << agent;
        EXPECT_EQ(line_count(outcome.err), 1) << outcome.err;
    }
    EXPECT_FALSE(fs::exists(home.path() / "outside" / "spool.db"));
    EXPECT_FALSE(fs::exists(home.agent("bob") / "spool.db"));
    EXPECT_FALSE(fs::exists(home.registry() / "spool.db"));
}

TEST(Deliver, ANameThatWindowsStoresAsAnotherReachesNoAgent) {
    // Windows opens agent1's directory for "AGENT1", "agent1." or "agent1 ": there zav refuses
    // them (the case by the directory's stored spelling, the dot and space as names that are
    // not plain). On POSIX they are other names, of agents nobody registered.
    const TempHome home;
    const fs::path agent1 = home.register_agent("agent1", "s-1");
    for (const std::string alias : {"AGENT1", "Agent1", "agent1.", "agent1 ", "agent1. ."}) {
        const Outcome outcome = run({"deliver", alias, "alice"}, env_for(home), "hello");
        EXPECT_EQ(outcome.exit_code, 1) << alias;
        EXPECT_EQ(line_count(outcome.err), 1) << outcome.err;
    }
    EXPECT_FALSE(fs::exists(agent1 / "spool.db"));
    EXPECT_FALSE(fs::exists(agent1 / ".has-messages"));
    EXPECT_EQ(run({"deliver", "agent1", "alice"}, env_for(home), "hello").exit_code, 0);
}

TEST(Deliver, WithoutAnyHomeFails) {
    const Outcome outcome = run({"deliver", "bob", "alice"}, {}, "hello");
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(line_count(outcome.err), 1) << outcome.err;
}

TEST(Deliver, ReportsACorruptSpoolAndLeavesNoSentinel) {
    const TempHome home;
    const fs::path bob = home.register_agent("bob", "s-1");
    write_text(bob / "spool.db", std::string(4096, 'x'));

    const Outcome outcome = run({"deliver", "bob", "alice"}, env_for(home), "hello");

    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(line_count(outcome.err), 1) << outcome.err;
    EXPECT_NE(outcome.err.find("spool.db"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(bob / ".has-messages"));
}

TEST(Deliver, RacingSendersLoseNothing) {
    const TempHome home;
    const fs::path bob = home.register_agent("bob", "s-1");
    constexpr int per_sender = 50;

    std::vector<std::thread> senders;
    std::vector<int> failures(2, 0);
    for (std::size_t sender = 0; sender < failures.size(); ++sender) {
        senders.emplace_back([&, sender] {
            for (int i = 0; i < per_sender; ++i) {
                const std::string from = "sender-" + std::to_string(sender);
                const Outcome outcome =
                    run({"deliver", "bob", from}, env_for(home), from + "#" + std::to_string(i));
                failures[sender] += outcome.exit_code == 0 ? 0 : 1;
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }

    EXPECT_EQ(failures, std::vector<int>(2, 0));
    const std::vector<SpoolRow> rows = spool_rows(bob / "spool.db");
    EXPECT_EQ(rows.size(), 2U * per_sender);
    std::set<std::string> bodies;
    for (const SpoolRow& row : rows) {
        EXPECT_EQ(row.body.rfind(row.from + "#", 0), 0U) << row.body;
        bodies.insert(row.body);
    }
    EXPECT_EQ(bodies.size(), 2U * per_sender);
}

// What is at the sentinel's place before a deliver, and whether the message can be stored.
struct SentinelCase {
    const char* name;
    friend void PrintTo(const SentinelCase& c, std::ostream* os) { *os << c.name; }
    void (*plant)(const fs::path& sentinel);
    bool stored;
};

class DeliverSentinel : public ::testing::TestWithParam<SentinelCase> {};

TEST_P(DeliverSentinel, IsMadeBeforeTheMessageCountsAsStored) {
    const TempHome home;
    const fs::path bob = home.register_agent("bob", "s-1");
    GetParam().plant(bob / ".has-messages");

    const Outcome outcome = run({"deliver", "bob", "alice"}, env_for(home), "hello");

    // Exit 0 means stored and announced; anything else means nothing stored, so that a sender
    // that retries never delivers twice.
    const std::vector<SpoolRow> rows = stored_rows(bob / "spool.db");
    if (outcome.exit_code == 0) {
        EXPECT_EQ(rows.size(), 1U);
        EXPECT_TRUE(fs::is_regular_file(bob / ".has-messages"));
    } else {
        EXPECT_TRUE(rows.empty()) << "a failed deliver stored the message";
        EXPECT_EQ(line_count(outcome.err), 1) << outcome.err;
        EXPECT_NE(outcome.err.find(".has-messages"), std::string::npos) << outcome.err;
    }
    EXPECT_EQ(outcome.exit_code == 0, GetParam().stored) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    Deliver, DeliverSentinel,
    ::testing::Values(
        SentinelCase{"Missing", [](const fs::path&) {}, true},
        SentinelCase{"AlreadyThere", [](const fs::path& sentinel) { write_text(sentinel, ""); },
                     true},
        // A directory in its place cannot be made a file, whoever runs the test.
        SentinelCase{"ADirectoryInItsPlace",
                     [](const fs::path& sentinel) { fs::create_directories(sentinel / "inside"); },
                     false}),
    CaseName{});

TEST(Deliver, ARetryAfterAFailedDeliverStoresTheMessageOnce) {
    const TempHome home;
    const fs::path bob = home.register_agent("bob", "s-1");
    fs::create_directory(bob / ".has-messages");
    ASSERT_NE(run({"deliver", "bob", "alice"}, env_for(home), "once").exit_code, 0);

    fs::remove(bob / ".has-messages");
    ASSERT_EQ(run({"deliver", "bob", "alice"}, env_for(home), "once").exit_code, 0);

    const Outcome check = run({"hook-check"}, env_for(home, "s-1"), "{}");
    const std::string marker = ">once<";
    const std::size_t first = check.out.find(marker);
    EXPECT_NE(first, std::string::npos) << check.out;
    EXPECT_EQ(check.out.find(marker, first + 1), std::string::npos) << check.out;
}

TEST(Deliver, ManySendersAtOnceAllGetThrough) {
    // Every writer waits in short steps for the spool's lock, for as long as the others make
    // progress: none of many senders at once is starved into failing. Natively 300 of them
    // start within moments and wait on the lock together. Under Wine each start costs a tenth
    // of a second alone and several times that beside other tests, so the senders start one
    // after another and only a handful wait on the lock at a time, whatever their number: 300
    // take half a minute there alone and near three minutes beside other tests on two cores,
    // where 40 show the same.
    const TempHome home;
    const fs::path bob = home.register_agent("bob", "s-1");
    const fs::path scratch = home.path() / "runs";
    fs::create_directories(scratch);
    const int senders = children_at_once(300, 40);
    std::vector<Child> children;
    for (int i = 0; i < senders; ++i) {
        const std::string stem = "send-" + std::to_string(i);
        write_text(scratch / (stem + ".in"), "message-" + std::to_string(i) + ".");
        children.emplace_back(ChildPlan{{"deliver", "bob", "sender-" + std::to_string(i)},
                                        env_for(home),
                                        scratch / (stem + ".in"),
                                        Output::file,
                                        scratch / (stem + ".out"),
                                        scratch / (stem + ".err")});
    }
    for (int i = 0; i < senders; ++i) {
        EXPECT_EQ(children[static_cast<std::size_t>(i)].wait(), 0)
            << read_text(scratch / ("send-" + std::to_string(i) + ".err"));
    }

    const Outcome check = run({"hook-check"}, env_for(home, "s-1"), "{}");
    EXPECT_EQ(check.exit_code, 0);
    for (int i = 0; i < senders; ++i) {
        const std::string body = ">message-" + std::to_string(i) + ".<";
        const std::size_t first = check.out.find(body);
        EXPECT_NE(first, std::string::npos) << body << " was not handed over";
        EXPECT_EQ(check.out.find(body, first + 1), std::string::npos) << body << " twice";
    }
    EXPECT_EQ(stored_rows(bob / "spool.db").size(), static_cast<std::size_t>(senders));
}

} // namespace
} // namespace zav::testing
