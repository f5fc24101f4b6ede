// zav hook-idle: marks the agent idle and leaves its messages alone.
#include "support/spool_rows.hpp"
#include "support/temp_home.hpp"
#include "support/zav_run.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace zav::testing {
namespace {

namespace fs = std::filesystem;

// Runs hook-idle against agents registered in a temporary home and checks which of them gets the
// .idle-ready marker. The first test sets up unread messages in the inbox, the spool and
// .has-messages, then checks that the hook adds an empty marker and changes none of them. The
// other two vary where the session comes from, the environment or the payload, and expect exit
// code 0 even when no agent matches.
TEST(HookIdle, CreatesIdleReadyAndLeavesInboxAndSpoolAlone) {
    const TempHome home;
    const fs::path bob = home.register_agent("bob", "s-bob");
    write_text(bob / "inbox" / "1-99999.msg", "first message");
    write_text(bob / "inbox" / "2-99999.msg", "second message");
    add_spool_row(bob / "spool.db", {0, "alice", "pending", 0, 0, 0});
    write_text(bob / ".has-messages", "");

    const Outcome outcome =
        run({"hook-idle"}, env_for(home, "s-bob"), R"({"hook_event_name":"Stop"})");

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(fs::is_regular_file(bob / ".idle-ready"));
    EXPECT_EQ(fs::file_size(bob / ".idle-ready"), 0U);
    EXPECT_EQ(read_text(bob / "inbox" / "1-99999.msg"), "first message");
    EXPECT_EQ(read_text(bob / "inbox" / "2-99999.msg"), "second message");
    // The two reads above would miss an extra file; the count also rules out a message added to
    // the inbox.
    EXPECT_EQ(std::distance(fs::directory_iterator(bob / "inbox"), fs::directory_iterator()), 2);
    EXPECT_EQ(spool_rows(bob / "spool.db").at(0).delivered, 0);
    EXPECT_TRUE(fs::exists(bob / ".has-messages"));
}

TEST(HookIdle, FindsTheAgentThroughThePayloadSession) {
    const TempHome home;
    const fs::path bob = home.register_agent("bob", "s-bob");
    const fs::path carol = home.register_agent("carol", "s-carol");

    const Outcome outcome = run({"hook-idle"}, env_for(home), R"({"session_id":"s-carol"})");

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(fs::exists(carol / ".idle-ready"));
    EXPECT_FALSE(fs::exists(bob / ".idle-ready"));
}

TEST(HookIdle, UnknownOrMissingSessionMarksNoAgent) {
    const TempHome home;
    const fs::path bob = home.register_agent("bob", "s-bob");

    // The first run names a session nobody registered; the second has no session in the
    // environment and a payload that does not parse. Both finish before the loop body starts.
    for (const Outcome& outcome : {run({"hook-idle"}, env_for(home, "s-unknown"), "{}"),
                                   run({"hook-idle"}, env_for(home), "not json")}) {
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_FALSE(fs::exists(bob / ".idle-ready"));
}

} // namespace
} // namespace zav::testing
