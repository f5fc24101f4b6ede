// The sandbox home's snapshot in the failure report: when a home takes one, what it lists,
// and what it leaves out.
#include "fixtures/files.hpp"
#include "fixtures/paths.hpp"
#include "fixtures/platform.hpp"
#include "fixtures/sandbox_home.hpp"
#include "fixtures/snapshot.hpp"
#include "fixtures/spool_db.hpp"
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "harness/run_control.hpp"
#include "text/text.hpp"
#include "unit/probe_child_path.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace hook_chain {
namespace {
namespace fs = std::filesystem;

// The text that fail_with_home's failing check throws. Tests compare the caught message with it to
// show that taking a snapshot, or failing to read part of one, leaves the case's own failure
// unchanged.
constexpr std::string_view case_message = "the case's own message";

// What a case that failed with a home left in its report.
struct FailedCase {
    // Holds case_message when the body returns normally, or the body's own text when it throws a
    // CaseFailure first, since the final check is then never reached.
    std::string message;
    std::vector<std::string> notes;
    std::vector<std::string> kept;
    fs::path home;
};

// Runs a case that sets up a home, lets `body` fill it, and then fails a check.
FailedCase fail_with_home(const std::function<void(const fs::path&)>& body,
                          bool keep_failed = false) {
    // The context keeps a pointer to this object, so it is declared first and destroyed last.
    harness::RunControl run(keep_failed, std::string(probe_child_path));
    harness::CaseContext context(&run);
    FailedCase result;
    {
        harness::CaseContextScope scope(context);
        try {
            // The home has to live inside the try block: the exception then destroys it during
            // unwinding, before the handler runs, and that release is what takes the snapshot.
            // Declared outside, it would be released in the normal course and leave no note.
            const SandboxHome home = setup_home();
            // Recorded before the body runs, so tests still know the path when the body throws or
            // the directory has since been removed.
            result.home = home.path();
            body(home.path());
            harness::check(false, case_message);
        } catch (const harness::CaseFailure& failure) {
            result.message = failure.message();
        }
    }
    // Read only after the try block, when the home's destructor has already added its note and, if
    // failed homes are kept, its path.
    result.notes = context.notes();
    result.kept = context.kept_homes();
    return result;
}

// A path as the report prints it: in UTF-8, escaped, with the surrounding quotes included, so
// callers add none of their own.
std::string shown(const fs::path& path) {
    return escape_for_report(to_utf8(path));
}

TEST(SandboxSnapshot, FailingCaseReportsTheHomeAsItStoodThenRemovesIt) {
    const FailedCase failed = fail_with_home([](const fs::path& home) {
        make_directories(home / ".qel" / "zavery" / "agent" / "inbox");
        write_file(home / ".qel" / "zavery" / "agent" / ".has-messages", "");
        // These are 12 bytes: the two bytes of the accented letter stay as they are in the report,
        // the newline becomes \n, and the stray FF, which is not valid UTF-8, becomes \xFF.
        write_file(home / ".qel" / "zavery" / "agent" / "info.json", "{\"a\":\"\xC3\xA9\n\xFF\"}");
    });
    EXPECT_EQ(failed.message, case_message);
    ASSERT_EQ(failed.notes.size(), 1u);
    // Built from the same program path that fail_with_home gives its RunControl, so the text and
    // its length match the settings file that setup_home wrote.
    const std::string settings = settings_json(probe_child_path);
    // Depth first, each directory's names sorted by their bytes.
    EXPECT_EQ(failed.notes[0], "sandbox home " + shown(failed.home) +
                                   " as the case left it:\n"
                                   "  directory \".claude\"\n"
                                   "  file \".claude/LIVE_AGENT_IDS.json\", 25 bytes: "
                                   "\"{\\\"ids\\\":[],\\\"last_used\\\":\\\"\\\"}\"\n"
                                   "  file \".claude/settings.json\", " +
                                   std::to_string(settings.size()) +
                                   " bytes: " + escape_for_report(settings) +
                                   "\n"
                                   "  directory \".qel\"\n"
                                   "  directory \".qel/zavery\"\n"
                                   "  directory \".qel/zavery/agent\"\n"
                                   "  file \".qel/zavery/agent/.has-messages\", 0 bytes: \"\"\n"
                                   "  directory \".qel/zavery/agent/inbox\"\n"
                                   "  file \".qel/zavery/agent/info.json\", 12 bytes: "
                                   "\"{\\\"a\\\":\\\"\xC3\xA9\\n\\xFF\\\"}\"\n");
    EXPECT_TRUE(failed.kept.empty());
    EXPECT_FALSE(path_exists(failed.home));
}

TEST(SandboxSnapshot, HomeReleasedInTheNormalCourseTakesNoSnapshot) {
    // Keeping failed homes is switched on here, so the empty lists below show that it has no
    // effect on a home whose case did not fail.
    harness::RunControl run(true, std::string(probe_child_path));
    harness::CaseContext context(&run);
    fs::path path;
    {
        harness::CaseContextScope scope(context);
        const SandboxHome home = setup_home();
        path = home.path();
    }
    EXPECT_TRUE(context.notes().empty());
    EXPECT_TRUE(context.kept_homes().empty());
    EXPECT_FALSE(path_exists(path));
}

// Made and released while another exception unwinds: the home's own scope is not failing.
struct UsesAHomeWhileUnwinding {
    // References to the test's own variables, because the results are written in the destructor
    // and must outlive this object.
    harness::CaseContext& context;
    fs::path& path;
    // One exception is already in flight when this home is made and still the same one when it is
    // released. A home that took any active exception as its own failure would wrongly add a note
    // and keep the directory.
    ~UsesAHomeWhileUnwinding() {
        harness::CaseContextScope scope(context);
        SandboxHome home = setup_home();
        // The move is part of the test: the new owner must judge failure as the old one would. The
        // path is then read from the new owner, because a moved-from home has an empty path.
        SandboxHome moved = std::move(home);
        path = moved.path();
    }
};

TEST(SandboxSnapshot, HomeMadeDuringUnwindingIsReleasedNormally) {
    harness::RunControl run(true, std::string(probe_child_path));
    harness::CaseContext context(&run);
    fs::path path;
    try {
        // Constructed inside the try block so that the throw on the next line runs its destructor
        // during unwinding, before the handler is entered.
        UsesAHomeWhileUnwinding user{context, path};
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    // Shows that the destructor really made a home. Without this, the empty notes would prove
    // nothing.
    EXPECT_FALSE(path.empty());
    EXPECT_TRUE(context.notes().empty());
    EXPECT_TRUE(context.kept_homes().empty());
    EXPECT_FALSE(path_exists(path));
}

TEST(SandboxSnapshot, MovedHomesReleaseOnceAndOnlyTheOwnerReports) {
    // Four handles and three directories take part: the case's own home, `first` and `replaced`.
    // Only the first two still have an owner when the failure is thrown, so two notes are
    // expected.
    fs::path first;
    fs::path replaced;
    const FailedCase failed = fail_with_home([&](const fs::path&) {
        // The case's home moves on twice; a home assigned over in the normal course is
        // removed without a snapshot.
        SandboxHome home = setup_home();
        first = home.path();
        SandboxHome owner(std::move(home));
        EXPECT_TRUE(home.path().empty());
        SandboxHome other = setup_home();
        replaced = other.path();
        // Assignment must remove the directory that `other` held before taking over the one from
        // `owner`. No exception is active at this point, so that removal adds no note.
        other = std::move(owner);
        EXPECT_FALSE(path_exists(replaced));
        EXPECT_EQ(other.path(), first);
        // Unwinding destroys `other` first, which reports `first`; `owner` and `home` are empty by
        // then and report nothing. The case's own home, one frame further out, is released last.
        harness::fail("inner failure");
    });
    EXPECT_EQ(failed.message, "inner failure");
    // One snapshot of the moved home, then one of the case's own, in the order of release.
    ASSERT_EQ(failed.notes.size(), 2u);
    EXPECT_TRUE(failed.notes[0].starts_with("sandbox home " + shown(first) + " as"))
        << failed.notes[0];
    EXPECT_TRUE(failed.notes[1].starts_with("sandbox home " + shown(failed.home) + " as"))
        << failed.notes[1];
    EXPECT_FALSE(path_exists(first));
    EXPECT_FALSE(path_exists(failed.home));
}

TEST(SandboxSnapshot, KeptHomeIsReportedAndLeftInPlace) {
    const FailedCase failed = fail_with_home(
        [](const fs::path& home) { write_file(home / "left", "by the tool"); }, true);
    EXPECT_EQ(failed.message, case_message);
    ASSERT_EQ(failed.notes.size(), 1u);
    EXPECT_TRUE(contains(failed.notes[0], "\n  file \"left\", 11 bytes: \"by the tool\"\n"))
        << failed.notes[0];
    // The kept path is stored as plain UTF-8, not in the quoted and escaped form that the heading
    // uses.
    EXPECT_EQ(failed.kept, std::vector<std::string>{to_utf8(failed.home)});
    EXPECT_EQ(read_file(failed.home / "left"), "by the tool");
    // Nothing else removes a kept home, so the test has to do it.
    EXPECT_TRUE(remove_tree(failed.home));
}

TEST(SandboxSnapshot, SpoolRowsAreListedWithTheirDeliveredFlagAndNothingChanges) {
    const fs::path home = platform::make_private_temp_directory();
    const fs::path perch = home / "agent";
    make_directories(perch);
    {
        SpoolDb spool = SpoolDb::open(perch);
        spool.create_schema();
        spool.insert_message("friend", "Hello\n\"there\"", 0, 30);
        // The body is 300 + 2 = 302 bytes, as the accented letter takes two. After the cut at 256,
        // 302 - 256 = 46 bytes are reported as left over. The creation time of 5 does not appear
        // in the listing.
        spool.insert_message("other", std::string(300, 'b') + "\xC3\xA9", 5, 0);
    }
    const std::string snapshot = snapshot_home(home);
    // The line break straight after the size shows that the database's raw contents are not
    // printed; its rows follow instead, indented two spaces deeper than the file.
    EXPECT_TRUE(contains(snapshot, "\n  file \"agent/spool.db\", " +
                                       std::to_string(fs::file_size(perch / "spool.db")) +
                                       " bytes\n    message id 1, sender \"friend\", delivered 0, "
                                       "ttl 30, body \"Hello\\n\\\"there\\\"\"\n"))
        << snapshot;
    // Bodies are cut at 256 bytes, at the start of a character.
    EXPECT_TRUE(contains(snapshot, "\n    message id 2, sender \"other\", delivered 0, ttl 0, "
                                   "body \"" +
                                       std::string(256, 'b') + "\" and 46 more bytes\n"))
        << snapshot;
    // Reading left everything as it was: a second snapshot sees the same.
    EXPECT_EQ(snapshot_home(home), snapshot);
    EXPECT_TRUE(remove_tree(home));
}

TEST(SandboxSnapshot, UnreadableSpoolShowsAsANoteAndTheCaseKeepsItsMessage) {
    const FailedCase failed = fail_with_home([](const fs::path& home) {
        // SQLite reads a file's header only when it is first needed, so opening this one succeeds
        // and the error comes from the query, as the expected note says.
        write_file(home / "spool.db", std::string(600, '\x01'));
        make_directories(home / "no-table");
        // The returned handle is dropped at once, which closes the connection and leaves a valid
        // database without tables. The query then fails for a different reason than with the
        // garbage file above.
        SpoolDb::open(home / "no-table");
    });
    // The snapshot is taken in a destructor during unwinding, where an escaping exception would
    // end the process. Read errors therefore have to become notes inside the snapshot.
    EXPECT_EQ(failed.message, case_message);
    ASSERT_EQ(failed.notes.size(), 1u);
    const std::string& snapshot = failed.notes[0];
    EXPECT_TRUE(contains(snapshot, "\n  file \"spool.db\", 600 bytes: \"")) << snapshot;
    EXPECT_TRUE(contains(snapshot, "\n    note: cannot read the messages of \"spool.db\": query: "
                                   "file is not a database (SQLite code 26)\n"))
        << snapshot;
    EXPECT_TRUE(contains(snapshot, "\n    note: cannot read the messages of \"no-table/spool.db\": "
                                   "query: no such table: messages (SQLite code 1)\n"))
        << snapshot;
    EXPECT_FALSE(path_exists(failed.home));
}

TEST(SandboxSnapshot, SmallFilesShowTheirContentsLargerOnesOnlyTheirSize) {
    const fs::path home = platform::make_private_temp_directory();
    // The limit is inclusive: 4096 bytes are still shown, and one byte more leaves only the size.
    write_file(home / "at-limit", std::string(4096, 'a'));
    write_file(home / "over-limit", std::string(4097, 'o'));
    const std::string snapshot = snapshot_home(home);
    EXPECT_TRUE(contains(snapshot,
                         "\n  file \"at-limit\", 4096 bytes: \"" + std::string(4096, 'a') + "\"\n"))
        << snapshot;
    EXPECT_TRUE(contains(snapshot, "\n  file \"over-limit\", 4097 bytes\n")) << snapshot;
    EXPECT_TRUE(remove_tree(home));
}

TEST(SandboxSnapshot, ListingBeyondItsLimitsSaysWhatWasLeftOut) {
    const fs::path home = platform::make_private_temp_directory();
    for (int i = 0; i < 10; ++i) {
        write_file(home / ("f" + std::to_string(i)), "x");
    }
    make_directories(home / "g");
    write_file(home / "g" / "inner", "y");
    {
        SpoolDb spool = SpoolDb::open(home / "g");
        spool.create_schema();
        spool.insert_message("s", "b", 0, 0);
    }
    // The heading and four entries; the rest (six files, the directory and its two files) are
    // counted.
    const std::string snapshot = snapshot_home(home, {.lines = 5});
    EXPECT_EQ(snapshot, "sandbox home " + shown(home) +
                            " as the case left it:\n"
                            "  file \"f0\", 1 byte: \"x\"\n"
                            "  file \"f1\", 1 byte: \"x\"\n"
                            "  file \"f2\", 1 byte: \"x\"\n"
                            "  file \"f3\", 1 byte: \"x\"\n"
                            "  ... left out: 9 entries (a snapshot shows at most 5 lines and " +
                            std::to_string(SnapshotLimits{}.bytes) + " bytes)\n");
    // Rows count as lines too.
    const fs::path spool_only = home / "g";
    remove_tree(spool_only / "inner");
    {
        SpoolDb spool = SpoolDb::open(spool_only);
        spool.insert_message("s", "c", 0, 0);
        spool.insert_message("s", "d", 0, 0);
    }
    // The heading, the file and the first row use up the three lines, so two of the three rows are
    // counted as message rows, not as entries.
    EXPECT_EQ(snapshot_home(spool_only, {.lines = 3}),
              "sandbox home " + shown(spool_only) +
                  " as the case left it:\n"
                  "  file \"spool.db\", " +
                  std::to_string(fs::file_size(spool_only / "spool.db")) +
                  " bytes\n"
                  "    message id 1, sender \"s\", delivered 0, ttl 0, body \"b\"\n"
                  "  ... left out: 2 message rows (a snapshot shows at most 3 lines and " +
                  std::to_string(SnapshotLimits{}.bytes) + " bytes)\n");
    // Only the byte limit is lowered. The ten lines for f0 to f9 take 25 bytes each, 250 together,
    // so the limit is passed even before the heading is counted.
    const std::string by_bytes = snapshot_home(home, {.bytes = 200});
    // The line that says what was left out is added beyond the limit, and the extra 120 bytes
    // allow for it.
    EXPECT_LE(by_bytes.size(), 200u + 120u) << by_bytes;
    EXPECT_TRUE(contains(by_bytes, "\n  ... left out: ")) << by_bytes;
    EXPECT_TRUE(remove_tree(home));
}

TEST(SandboxSnapshot, AMissingHomeIsANote) {
    const fs::path home = platform::make_private_temp_directory();
    EXPECT_TRUE(remove_tree(home));
    const std::string snapshot = snapshot_home(home);
    // Only the start is compared, since the wording of the reason after it comes from the system.
    EXPECT_TRUE(snapshot.starts_with("sandbox home " + shown(home) +
                                     " as the case left it:\n  note: cannot list the home: "))
        << snapshot;
}

} // namespace
} // namespace hook_chain
