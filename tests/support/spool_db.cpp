/*
 * Opens a perch's spool.db through the SQLite C API, creates its table, adds messages and reads
 * them back by delivered state. SpoolDb::open configures the connection before handing it over,
 * and each later operation builds a short-lived Statement on it that checks its parameter count,
 * binds, steps and finalizes on scope exit. Unexpected result codes go to fail_connection or
 * fail_sqlite, which end in harness::fail_setup and do not return, so the code after a check can
 * assume success. The inserts and queries need the messages table, so create_schema has to come
 * first on a new database.
 */
#include "spool_db.hpp"

#include "check.hpp"
#include "paths.hpp"

#include <sqlite3.h>
#include <utility>

namespace hook_chain {
namespace {

// NOMUTEX drops SQLite's lock on the connection, so one SpoolDb must not be used by two threads at
// once. With URI set, a path that begins with "file:" is parsed as a URI instead of a plain file
// name.
constexpr int open_flags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// 0x2 read-write, 0x4 create, 0x40 URI and 0x8000 no mutex add up to 0x8046; changing a flag stops
// the build here.
static_assert(open_flags == 0x8046);
constexpr int busy_timeout_ms = 5000;

constexpr std::string_view count_delivered = "SELECT COUNT(*) FROM messages WHERE delivered = 1";
constexpr std::string_view count_pending = "SELECT COUNT(*) FROM messages WHERE delivered = 0";
constexpr std::string_view select_bodies =
    "SELECT body FROM messages WHERE delivered = ?1 ORDER BY id";

[[noreturn]] void fail_sqlite(std::string_view operation, const std::string& path, int code,
                              std::string_view message) {
    harness::fail_setup(std::string(operation) + " " + path + ": " + std::string(message) +
                        " (SQLite code " + std::to_string(code) + ")");
}

// SQLite keeps the message of the latest failed call on the connection, so call this before any
// other call on db. Without a handle, only the general text for the code is available.
[[noreturn]] void fail_connection(std::string_view operation, const std::string& path, sqlite3* db,
                                  int code) {
    fail_sqlite(operation, path, code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

// One prepared statement, finalized when it goes out of scope.
class Statement {
public:
    // When preparing fails, SQLite leaves stmt_ null, so nothing leaks although the destructor of
    // a half-built object does not run.
    Statement(sqlite3* db, std::string_view sql, const std::string& path) : path_(path), db_(db) {
        const int rc =
            sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
        if (rc != SQLITE_OK) {
            fail_connection("prepare statement on", path_, db_, rc);
        }
        // Text holding only blanks or comments prepares with SQLITE_OK but yields no statement, so
        // the result code alone is not enough.
        if (stmt_ == nullptr) {
            fail_sqlite("prepare statement on", path_, SQLITE_MISUSE, "the statement is empty");
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    // SQLite treats an unbound parameter as NULL without complaint; comparing the counts first
    // turns a mismatched statement into a clear failure.
    void expect_parameters(int count) {
        const int found = sqlite3_bind_parameter_count(stmt_);
        if (found != count) {
            fail_sqlite("prepare statement on", path_, SQLITE_RANGE,
                        "the statement takes " + std::to_string(found) + " parameters, expected " +
                            std::to_string(count));
        }
    }
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view need not outlive
    // it.
    void bind(int index, std::string_view text) {
        check_bind(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                     SQLITE_TRANSIENT));
    }
    void bind(int index, std::int64_t value) {
        check_bind(sqlite3_bind_int64(stmt_, index, value));
    }
    // Steps once and returns SQLITE_ROW or SQLITE_DONE.
    int step() {
        const int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            fail_connection("run statement on", path_, db_, rc);
        }
        return rc;
    }
    sqlite3_stmt* get() const noexcept { return stmt_; }

private:
    void check_bind(int rc) {
        if (rc != SQLITE_OK) {
            fail_connection("bind parameter on", path_, db_, rc);
        }
    }

    // A reference, not a copy: the string passed in, here the path_ of the SpoolDb, must outlive
    // the statement.
    const std::string& path_;
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The longest database path SQLite opens: the default file system layer's limit, less the
// 8 bytes of the "-journal" suffix that the journal's path adds (the unix layer's 512 bytes
// allow 504).
std::size_t longest_openable_path() {
    const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    // Zero means the limit is unknown, and open then leaves the path length out of its report.
    return vfs != nullptr && vfs->mxPathname > 8 ? static_cast<std::size_t>(vfs->mxPathname - 8)
                                                 : 0;
}

} // namespace

SpoolDb SpoolDb::open(const std::filesystem::path& perch) {
    std::string path = to_utf8(perch / "spool.db");
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, open_flags, nullptr);
    SpoolDb db(raw, std::move(path)); // owns the handle even when the open failed
    if (rc != SQLITE_OK) {
        const std::size_t longest = longest_openable_path();
        // The low byte of an extended code is its primary code: 526 (0x20E) masks to 14,
        // SQLITE_CANTOPEN, so its extended variants match too.
        if ((rc & 0xFF) == SQLITE_CANTOPEN && longest != 0 && db.path_.size() > longest) {
            // SQLite's own message does not say why: the path is too long for it.
            harness::fail_setup("open database " + db.path_ + ": " + sqlite3_errstr(rc) +
                                " (SQLite code " + std::to_string(rc) + "); the path is " +
                                std::to_string(db.path_.size()) + " bytes long, longer than the " +
                                std::to_string(longest) + " bytes SQLite can open");
        }
        fail_connection("open database", db.path_, raw, rc);
    }
    // From here on, results carry the detailed code, such as 1299 for a NOT NULL violation instead
    // of the plain constraint code 19.
    if (const int ext = sqlite3_extended_result_codes(raw, 1); ext != SQLITE_OK) {
        fail_connection("enable extended result codes on", db.path_, raw, ext);
    }
    // A lock held by another connection is retried for up to 5000 ms before the call gives up with
    // SQLITE_BUSY.
    if (const int busy = sqlite3_busy_timeout(raw, busy_timeout_ms); busy != SQLITE_OK) {
        fail_connection("set busy timeout on", db.path_, raw, busy);
    }
    return db;
}

// Leaving the source with a null handle makes its destructor's close return at once, so the
// connection is closed only once.
SpoolDb::SpoolDb(SpoolDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}

SpoolDb& SpoolDb::operator=(SpoolDb&& other) noexcept {
    // Without this test, a self-move would close the very connection it is meant to keep.
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

SpoolDb::~SpoolDb() {
    close();
}

void SpoolDb::close() noexcept {
    if (db_ == nullptr) {
        return;
    }
    // sqlite3_close refuses with SQLITE_BUSY while statements remain. Finalizing one removes it
    // from the connection's list, so asking for the first again reaches the end.
    while (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr)) {
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db_);
    db_ = nullptr;
}

void SpoolDb::create_schema() {
    // sqlite3_exec needs a null-terminated string, which a string_view does not promise.
    const std::string schema(spool_schema);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, schema.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The text is copied before the buffer is freed, because fail_sqlite does not return and
        // could not free it afterwards.
        std::string text = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        fail_sqlite("create schema on", path_, rc, text);
    }
}

std::int64_t SpoolDb::insert_message(std::string_view from_id, std::string_view body,
                                     std::int64_t created_at, std::int64_t ttl_seconds) {
    return insert_with(spool_insert, from_id, body, created_at, ttl_seconds);
}

std::int64_t SpoolDb::insert_with(std::string_view statement, std::string_view from_id,
                                  std::string_view body, std::int64_t created_at,
                                  std::int64_t ttl_seconds) {
    Statement insert(db_, statement, path_);
    insert.expect_parameters(4);
    insert.bind(1, from_id);
    insert.bind(2, body);
    insert.bind(3, created_at);
    insert.bind(4, ttl_seconds);
    // A plain insert finishes with SQLITE_DONE in one step; a row comes from, for example, a
    // RETURNING clause.
    if (insert.step() == SQLITE_ROW) {
        fail_sqlite("insert into", path_, SQLITE_MISUSE, "the insert returned a row");
    }
    return sqlite3_changes64(db_);
}

std::int64_t SpoolDb::count_messages(Delivered state) {
    Statement count(db_, state == delivered ? count_delivered : count_pending, path_);
    count.expect_parameters(0);
    if (count.step() != SQLITE_ROW) {
        fail_sqlite("count rows in", path_, SQLITE_MISUSE, "the count returned no row");
    }
    // sqlite3_column_int64 would silently convert another type, turning text such as "abc" into 0.
    if (sqlite3_column_type(count.get(), 0) != SQLITE_INTEGER) {
        fail_sqlite("count rows in", path_, SQLITE_MISMATCH, "the count is not an integer");
    }
    return sqlite3_column_int64(count.get(), 0);
}

std::vector<std::string> SpoolDb::bodies(Delivered state) {
    Statement select(db_, select_bodies, path_);
    select.expect_parameters(1);
    select.bind(1, std::int64_t{state});
    std::vector<std::string> found;
    while (select.step() == SQLITE_ROW) {
        // The text is fetched before its size, so the byte count refers to the UTF-8 form. The
        // pointer lasts only until the next step, hence the copy, and the explicit length keeps
        // embedded zero bytes.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0));
        found.emplace_back(text != nullptr ? text : "",
                           static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 0)));
    }
    return found;
}

} // namespace hook_chain
