// The spool fixture against real SQLite files.
#include "fixtures/agent_registration.hpp"
#include "fixtures/files.hpp"
#include "fixtures/sandbox_home.hpp"
#include "fixtures/spool_db.hpp"
#include "fixtures/spool_db_seam.hpp"
#include "harness/check.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace hook_chain {
namespace {
namespace fs = std::filesystem;

// A plain connection of the test's own, to look at the file from outside the fixture.
class Peek {
public:
    // Opens without SQLITE_OPEN_CREATE, so a file that does not exist is an error and is never
    // created by the act of looking. The check is an EXPECT because ASSERT macros return from the
    // function, which a constructor does not allow.
    explicit Peek(const fs::path& file) {
        EXPECT_EQ(sqlite3_open_v2(file.string().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
    }
    // SQLite can hand back a handle even when opening fails, and that one needs closing too;
    // closing a null handle does nothing.
    ~Peek() { sqlite3_close(db_); }
    // Returns the first column of the first row as text. The markers "<no row>" and "<null>" keep
    // an absent row and a NULL apart from an empty string.
    std::string text(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
        std::string value = "<no row>";
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* raw = sqlite3_column_text(stmt, 0);
            // Copied into the string before the statement is finalized, because SQLite frees the
            // column's text at that point.
            value = raw != nullptr ? reinterpret_cast<const char*>(raw) : "<null>";
        }
        sqlite3_finalize(stmt);
        return value;
    }
    int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

private:
    sqlite3* db_ = nullptr;
};

struct SpoolTest : ::testing::Test {
    // Declared before `perch`, which is registered inside this home, as members are initialized in
    // order. Each test gets a fresh fixture and so a home of its own.
    SandboxHome home = setup_home();
    fs::path perch = register_agent(home.path(), "msg-agent", "test-session-msg-002");
};

TEST_F(SpoolTest, OpenCreatesAnEmptyDatabase) {
    EXPECT_FALSE(path_exists(perch / "spool.db"));
    { SpoolDb spool = SpoolDb::open(perch); }
    EXPECT_TRUE(path_exists(perch / "spool.db"));
    // No entries in sqlite_master means that opening alone creates no table; that is left to
    // create_schema.
    EXPECT_EQ(Peek(perch / "spool.db").text("SELECT COUNT(*) FROM sqlite_master"), "0");
}

TEST_F(SpoolTest, SchemaIsStoredCharacterForCharacterAndIsIdempotent) {
    {
        SpoolDb spool = SpoolDb::open(perch);
        spool.create_schema();
        EXPECT_EQ(spool.insert_message("friend", "Hello from integration test", 0, 0), 1);
        // The second call must neither fail on the existing table nor empty it, so the row
        // inserted above is still counted.
        spool.create_schema();
        EXPECT_EQ(spool.count_messages(SpoolDb::pending), 1);
        EXPECT_EQ(spool.count_messages(SpoolDb::delivered), 0);
    }
    Peek peek(perch / "spool.db");
    // SQLite stores the statement's text with its spacing, so even a change of indentation in the
    // schema fails this comparison.
    EXPECT_EQ(peek.text("SELECT sql FROM sqlite_master WHERE name = 'messages'"),
              "CREATE TABLE messages (\n"
              "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
              "            from_id TEXT NOT NULL,\n"
              "            body TEXT NOT NULL,\n"
              "            created_at INTEGER NOT NULL,\n"
              "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
              "            delivered INTEGER NOT NULL DEFAULT 0\n"
              "        )");
    EXPECT_EQ(peek.text("SELECT id || '|' || from_id || '|' || body || '|' || created_at || '|' "
                        "|| ttl_seconds || '|' || delivered FROM messages"),
              "1|friend|Hello from integration test|0|0|0");
}

TEST_F(SpoolTest, CountsDeliveredAndPendingAsSixtyFourBitIntegers) {
    SpoolDb spool = SpoolDb::open(perch);
    spool.create_schema();
    EXPECT_EQ(spool.count_messages(SpoolDb::pending), 0);
    for (int i = 0; i < 3; ++i) {
        spool.insert_message("f", "b", 0, 0);
    }
    // Written through a second connection while `spool` is open, so its earlier inserts must have
    // left no lock behind. One of three rows changes, giving 2 pending and 1 delivered.
    Peek(perch / "spool.db").exec("UPDATE messages SET delivered = 1 WHERE id = 2");
    EXPECT_EQ(spool.count_messages(SpoolDb::pending), 2);
    EXPECT_EQ(spool.count_messages(SpoolDb::delivered), 1);
    // The result is the number of rows inserted, not the new id, which would be 4 here. The
    // extreme values show that neither integer is refused for its size.
    EXPECT_EQ(spool.insert_message("f", "b", INT64_MAX, INT64_MIN), 1);
}

TEST_F(SpoolTest, InsertWithAnotherParameterCountFailsWithoutInserting) {
    SpoolDb spool = SpoolDb::open(perch);
    spool.create_schema();
    // Four values are passed to a statement with three parameters. The mismatch has to be noticed
    // before the statement runs, which the count of 0 afterwards confirms.
    EXPECT_THROW(SpoolDbSeam::insert_with(spool,
                                          "INSERT INTO messages (from_id, body, created_at) "
                                          "VALUES (?1, ?2, ?3)",
                                          "f", "b", 0, 0),
                 harness::CaseFailure);
    EXPECT_EQ(spool.count_messages(SpoolDb::pending), 0);
}

TEST_F(SpoolTest, ErrorsCarrySqliteCodeAndMessage) {
    // The schema is deliberately not created, so preparing the count fails on the absent table.
    SpoolDb spool = SpoolDb::open(perch);
    try {
        spool.count_messages(SpoolDb::delivered);
        FAIL() << "counting a missing table succeeded";
    } catch (const harness::CaseFailure& failure) {
        EXPECT_EQ(failure.message(), "setup failed: prepare statement on " + spool.path() +
                                         ": no such table: messages (SQLite code 1)");
    }
    make_directories(perch / "blocked" / "spool.db"); // a directory where the file should be
    EXPECT_THROW(SpoolDb::open(perch / "blocked"), harness::CaseFailure);
}

TEST_F(SpoolTest, AfterReleaseAnotherConnectionWritesAtOnce) {
    {
        SpoolDb spool = SpoolDb::open(perch);
        spool.create_schema();
        spool.insert_message("friend", "Hello from integration test", 0, 0);
    }
    Peek peek(perch / "spool.db"); // no busy timeout: a held lock would fail at once
    // An exclusive transaction fails with SQLITE_BUSY while another connection holds a lock, so
    // SQLITE_OK shows that the closed handle left none.
    EXPECT_EQ(peek.exec("BEGIN EXCLUSIVE; UPDATE messages SET delivered = 1; COMMIT"), SQLITE_OK);
    SpoolDb again = SpoolDb::open(perch);
    EXPECT_EQ(again.count_messages(SpoolDb::delivered), 1);
}

TEST_F(SpoolTest, MovedHandleKeepsOneOwner) {
    SpoolDb first = SpoolDb::open(perch);
    first.create_schema();
    SpoolDb second = std::move(first);
    EXPECT_EQ(second.count_messages(SpoolDb::pending), 0);
    // Assigns to a handle that was moved from, while `second` still has the same file open. Both
    // must stay usable, and each closes only its own connection at the end.
    first = SpoolDb::open(perch);
    EXPECT_EQ(first.count_messages(SpoolDb::pending), 0);
}

} // namespace
} // namespace hook_chain
