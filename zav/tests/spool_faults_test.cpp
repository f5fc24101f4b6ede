// The spool and its sentinel at the worst moments: a run killed in the middle of its commit, a
// deliver racing a hook-check, a full disk, a FIFO where SQLite opens a file. The stalls use
// the seamed zav's seam (a run stopped at a named moment, deterministically); the full disk
// is its file size limit, which POSIX has and Windows does not.
#include "directory.hpp"
#include "support/case_name.hpp"
#include "support/child.hpp"
#include "support/spool_rows.hpp"
#include "support/temp_home.hpp"
#include "support/zav_run.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace zav::testing {
namespace {

namespace fs = std::filesystem;

class SpoolFaults : public ::testing::Test {
protected:
    SpoolFaults() { fs::create_directories(scratch); }

    // A run of the seamed zav with `input` on stdin and `extra` over the home's environment.
    [[nodiscard]] ChildPlan plan(const std::string& stem, std::vector<std::string> args,
                                 const Env& extra, const std::string& input) const {
        ChildPlan planned{std::move(args), env_for(home, "s-bob"),    scratch / (stem + ".in"),
                          Output::file,    scratch / (stem + ".out"), scratch / (stem + ".err"),
                          Program::seamed};
        planned.env.insert(extra.begin(), extra.end());
        write_text(planned.input, input);
        return planned;
    }

    void send(const std::string& body) const {
        const Outcome sent = run({"deliver", "bob", "alice"}, env_for(home), body);
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
    }

    [[nodiscard]] int pending() const {
        int count = 0;
        for (const SpoolRow& row : stored_rows(spool())) {
            count += row.delivered == 0 ? 1 : 0;
        }
        return count;
    }

    [[nodiscard]] bool announced() const { return fs::is_regular_file(bob / ".has-messages"); }

    [[nodiscard]] fs::path spool() const { return bob / "spool.db"; }

    TempHome home;
    fs::path bob = home.register_agent("bob", "s-bob");
    fs::path scratch = home.path() / "runs";
    fs::path signal = scratch / "stalled";
};

const std::vector<std::string> hook_check{"hook-check"};
const std::vector<std::string> deliver{"deliver", "bob", "carol"};

struct KillCase {
    const char* name;
    friend void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }
    std::vector<std::string> command;
    std::string moment;
    int pending_after; // rows still pending once the run is killed there
};

class KilledAtAMoment : public SpoolFaults, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledAtAMoment, LeavesTheSentinelWheneverARowIsPending) {
    if (!children_end_reliably()) {
        GTEST_SKIP() << "a killed child may never be seen to end here";
    }
    const KillCase& c = GetParam();
    send("waiting");
    ASSERT_TRUE(announced());

    Child child(plan("killed", c.command, stalled_at(c.moment, signal), "late"));
    await_stall(child, signal);
    child.kill();
    child.wait();

    EXPECT_EQ(pending(), c.pending_after) << "killed at " << c.moment;
    if (pending() > 0) {
        EXPECT_TRUE(announced()) << pending() << " rows pending, no sentinel, killed at "
                                 << c.moment;
    }
    // Nothing is lost: the next run hands over what is pending.
    const Outcome next = run(hook_check, env_for(home, "s-bob"));
    EXPECT_EQ(next.exit_code, 0);
    EXPECT_EQ(next.out.find("waiting<") != std::string::npos, c.pending_after > 0) << next.out;
    EXPECT_EQ(pending(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    SpoolFaults, KilledAtAMoment,
    ::testing::Values(
        // Marked inside the transaction, not yet written: rolled back.
        KillCase{"HookCheckBeforeItsAnswer", hook_check, "hook-check:write", 1},
        // Answer out, commit to come (the commit's syncs are most of a run): rolled back, and the
        // sentinel is still there because it goes only after the commit.
        KillCase{"HookCheckAtItsCommit", hook_check, "hook-check:commit", 1},
        // Committed, the sentinel not yet removed: stale, which is harmless.
        KillCase{"HookCheckAfterItsCommit", hook_check, "hook-check:sentinel", 0},
        // Sentinel made, row not committed: the waiting row keeps its sentinel.
        KillCase{"DeliverAtItsCommit", deliver, "deliver:commit", 1}),
    CaseName{});

// Whether the agent directory's lock, which orders the sentinel's changes with the commits, is
// held by someone else now.
bool sentinel_lock_taken(const fs::path& agent) {
    const Directory perch(agent);
    try {
        const DirectoryLock lock = perch.lock(std::chrono::milliseconds(0));
        return false;
    } catch (const std::runtime_error&) {
        return true;
    }
}

TEST_F(SpoolFaults, DeliverAndHookCheckHoldOneLockFromCommitToSentinel) {
    // The race: hook-check commits its marks and removes the sentinel while a deliver commits
    // a row and makes the sentinel. Both hold the agent directory's lock for those steps, so the
    // removal can never take the sentinel of a row committed after hook-check's look.
    send("first");
    ASSERT_FALSE(sentinel_lock_taken(bob));

    Child checking(plan("check", hook_check, stalled_at("hook-check:sentinel", signal), "{}"));
    await_stall(checking, signal);
    EXPECT_TRUE(sentinel_lock_taken(bob)) << "hook-check between its commit and the sentinel";
    EXPECT_EQ(pending(), 0) << "committed";
    // A deliver now waits for the lock; once hook-check has removed the sentinel, the new row
    // makes it again.
    Child delivering(plan("deliver", deliver, {}, "second"));
    fs::remove(signal);
    EXPECT_EQ(checking.wait(), 0);
    EXPECT_EQ(delivering.wait(), 0) << read_text(scratch / "deliver.err");
    EXPECT_EQ(pending(), 1);
    EXPECT_TRUE(announced()) << "the second row lost its sentinel";

    Child sending(plan("send", deliver, stalled_at("deliver:commit", signal), "third"));
    await_stall(sending, signal);
    EXPECT_TRUE(sentinel_lock_taken(bob)) << "deliver between its sentinel and its commit";
    fs::remove(signal);
    EXPECT_EQ(sending.wait(), 0) << read_text(scratch / "send.err");
    EXPECT_FALSE(sentinel_lock_taken(bob));
    EXPECT_EQ(pending(), 2);
    EXPECT_TRUE(announced());
}

TEST_F(SpoolFaults, AHookCheckThatCannotMarkPrintsNothing) {
    if (!file_size_limits()) {
        GTEST_SKIP() << "needs a limit on the size of a process's files (POSIX)";
    }
    // A kilobyte takes the answer (and the error line) but not SQLite's rollback journal, which
    // marking the rows must write first: the disk is full for the spool only.
    send("one");
    send("two");
    const ChildPlan full = plan("full", hook_check, file_size_limit(1024), "{}");
    EXPECT_EQ(Child(full).wait(), 0) << "a hook never fails the assistant's session";

    EXPECT_EQ(read_text(full.output), "") << "printed, though the rows could not be marked";
    const std::string err = read_text(full.errors);
    EXPECT_EQ(line_count(err), 1) << err;
    EXPECT_NE(err.find("zav: hook-check: "), std::string::npos) << err;
    EXPECT_EQ(pending(), 2);
    EXPECT_TRUE(announced());
}

TEST_F(SpoolFaults, ADeliverThatFailsOnAFullDiskLeavesNoSentinel) {
    if (!file_size_limits()) {
        GTEST_SKIP() << "needs a limit on the size of a process's files (POSIX)";
    }
    // A spool of delivered rows, the disk full at its present size: the rollback journal (a few
    // pages) still fits, but a body of many pages makes the commit grow the spool, which fails.
    for (int i = 0; i < 40; ++i) {
        add_spool_row(spool(), {0, "alice", std::string(2000, 'x'), 0, 0, 1});
    }
    ASSERT_FALSE(announced());
    const ChildPlan full =
        plan("full", deliver, file_size_limit(fs::file_size(spool())), std::string(100'000, 'y'));

    EXPECT_NE(Child(full).wait(), 0);
    const std::string err = read_text(full.errors);
    EXPECT_EQ(line_count(err), 1) << err;
    EXPECT_NE(err.find("zav: deliver: "), std::string::npos) << err;
    EXPECT_EQ(stored_rows(spool()).size(), 40U) << "nothing stored";
    EXPECT_FALSE(announced()) << "a sentinel for a row that was never stored";
}

struct PlantedFifoCase {
    const char* name;
    friend void PrintTo(const PlantedFifoCase& c, std::ostream* os) { *os << c.name; }
    std::string planted;
    std::vector<std::string> command;
};

class PlantedFifo : public SpoolFaults, public ::testing::WithParamInterface<PlantedFifoCase> {};

TEST_P(PlantedFifo, IsRefusedAtOnce) {
    // Opening a FIFO waits for a writer: SQLite's open of it would hang the run for good (a
    // failure of this test is a hang, ended by the test's timeout).
    const PlantedFifoCase& c = GetParam();
    if (c.planted != "spool.db") {
        send("waiting");
    }
    if (!make_fifo(bob / c.planted)) {
        GTEST_SKIP() << "this system has no FIFOs";
    }

    const Outcome outcome = run(c.command, env_for(home, "s-bob"), "hello");

    EXPECT_EQ(outcome.exit_code, c.command == deliver ? 1 : 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(line_count(outcome.err), 1) << outcome.err;
    EXPECT_NE(outcome.err.find((bob / c.planted).string() + ": it is not a regular file"),
              std::string::npos)
        << outcome.err;
    fs::remove(bob / c.planted);
    EXPECT_EQ(pending(), c.planted == "spool.db" ? 0 : 1) << "the waiting row is untouched";
}

INSTANTIATE_TEST_SUITE_P(
    SpoolFaults, PlantedFifo,
    ::testing::Values(PlantedFifoCase{"SpoolOnDeliver", "spool.db", deliver},
                      PlantedFifoCase{"SpoolOnHookCheck", "spool.db", hook_check},
                      PlantedFifoCase{"JournalOnDeliver", "spool.db-journal", deliver},
                      PlantedFifoCase{"JournalOnHookCheck", "spool.db-journal", hook_check},
                      PlantedFifoCase{"WalOnDeliver", "spool.db-wal", deliver},
                      PlantedFifoCase{"WalOnHookCheck", "spool.db-wal", hook_check},
                      PlantedFifoCase{"SharedMemoryOnDeliver", "spool.db-shm", deliver},
                      PlantedFifoCase{"SharedMemoryOnHookCheck", "spool.db-shm", hook_check}),
    CaseName{});

} // namespace
} // namespace zav::testing
