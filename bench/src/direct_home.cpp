/*
 * Builds throwaway home directories and fills SQLite spools in them. A DirectHome owns its
 * directory; write_settings and register_agent add files below it, and register_agent returns the
 * perch path that the spool functions take. Each spool function opens its own Connection for the
 * length of the call, so they share nothing but the database file. seed_spool has to come first,
 * as it creates the table that the others read or update.
 */
#include "direct_home.hpp"

#include "fixtures/spool_db.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace bench {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// An existing directory counts as a failure, so write_settings works once per home and
// register_agent once per agent name. The parent must already exist.
void make_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) {
        fail("mkdir " + path);
    }
}

class Connection {
public:
    explicit Connection(const std::string& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            throw std::runtime_error("open " + file + ": " + sqlite3_errmsg(db_));
        }
        // Lets a statement wait up to 5 seconds for another connection's lock before it fails as
        // busy.
        sqlite3_busy_timeout(db_, 5000);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { sqlite3_close(db_); }

    void exec(std::string_view sql) {
        if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
        }
    }
    void insert(std::string_view from, std::string_view body) {
        sqlite3_stmt* stmt = nullptr;
        // The `delivered` column is not named, so it takes the default of the schema. A failed
        // prepare leaves stmt null, and the step then returns an error, so the one check of rc
        // below covers both.
        sqlite3_prepare_v2(db_,
                           "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                           "VALUES (?1, ?2, 0, 0)",
                           -1, &stmt, nullptr);
        // SQLITE_STATIC makes SQLite use the caller's bytes without a copy; they have to last
        // until the finalize below. The explicit length means that no terminating zero is needed.
        sqlite3_bind_text(stmt, 1, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) {
            throw std::runtime_error(std::string("sqlite insert: ") + sqlite3_errmsg(db_));
        }
    }

    // Runs a query whose one row holds one integer.
    void query(const char* sql, long& value) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            value = static_cast<long>(sqlite3_column_int64(stmt, 0));
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_ROW) {
            throw std::runtime_error(std::string("sqlite query: ") + sqlite3_errmsg(db_));
        }
    }

private:
    sqlite3* db_ = nullptr;
};

} // namespace

DirectHome::DirectHome() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, which
    // afterwards holds the real path.
    std::string pattern = (fs::temp_directory_path() / "hook_chain_bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp " + pattern);
    }
    path_ = pattern;
}

DirectHome::~DirectHome() {
    // The error_code overload reports failure without throwing, as an exception must not leave a
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void DirectHome::write_settings(std::string_view tool) const {
    make_dir(path_ + "/.claude");
    // The name goes into the JSON unescaped, so it must hold no quote or backslash. For the tool
    // `t` the values are "t" and "t live".
    const std::string t(tool);
    write_whole_file(path_ + "/.claude/settings.json",
                     R"({"env":{"ZAV":")" + t + R"(","LIVE":")" + t + R"( live"},"hooks":{}})");
    write_whole_file(path_ + "/.claude/LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
}

std::string DirectHome::register_agent(std::string_view agent, std::string_view session) const {
    const std::string qel = path_ + "/.qel";
    // The first agent of a home creates the two shared directories; later ones find .qel and add
    // only their own.
    if (::access(qel.c_str(), F_OK) != 0) {
        make_dir(qel);
        make_dir(qel + "/zavery");
    }
    const std::string perch = qel + "/zavery/" + std::string(agent);
    make_dir(perch);
    make_dir(perch + "/inbox");
    // The pid is that of the calling process, so it names a live process for as long as the caller
    // runs.
    write_whole_file(perch + "/info.json",
                     R"({"zav_id":")" + std::string(agent) +
                         R"(","started":"12:00:00 PDT","mode":"listen","pid":)" +
                         std::to_string(::getpid()) + R"(,"session_id":")" + std::string(session) +
                         R"(","state":"listener"})");
    write_whole_file(perch + "/ready", "");
    return perch;
}

// Mode 0600 applies only when the file is created; an existing one keeps its mode. Empty `bytes`
// leaves an empty file, as for `ready`.
void write_whole_file(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail("open " + path);
    }
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size())) {
        fail("write " + path);
    }
}

void seed_spool(const std::string& perch, std::string_view from, std::string_view body, int count) {
    Connection db(perch + "/spool.db");
    db.exec(hook_chain::spool_schema);
    if (count == 1) {
        db.insert(from, body);
        return;
    }
    // One transaction means one commit for all rows, 1,000 inserts included. If an insert throws,
    // closing the connection rolls back the rows so far. A count of 0 leaves an empty table.
    db.exec("BEGIN");
    for (int i = 0; i < count; ++i) {
        db.insert(from, body);
    }
    db.exec("COMMIT");
}

long pending_count(const std::string& perch) {
    const std::string file = perch + "/spool.db";
    // Opening would create a missing file, and the query would then fail for want of the table, so
    // absence is tested first.
    if (::access(file.c_str(), F_OK) != 0) {
        return 0;
    }
    Connection db(file);
    long count = 0;
    db.query("SELECT COUNT(*) FROM messages WHERE delivered = 0", count);
    return count;
}

void mark_all_pending(const std::string& perch) {
    Connection db(perch + "/spool.db");
    // Without a WHERE clause this updates rows that are already pending too, in a single commit.
    db.exec("UPDATE messages SET delivered = 0");
}

} // namespace bench
