/*
 * Wraps the SQLite calls behind the message spool: a failed open, exec, prepare or step_done
 * becomes a FakeError, and connections and statements are owned by handles that close them. A
 * hook-check calls read_pending, which returns the rows together with the connection they were
 * read on, so a transaction begun there is still open when mark_delivered runs on it. Neither
 * function commits; the caller does, and dropping the connection first rolls the changes back.
 */
#include "suite_runs/fake_spool.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

namespace fake_zav {
namespace fs = std::filesystem;

bool is_link(const fs::path& path) {
    std::error_code error;
    // symlink_status looks at the path itself, not at its target. A missing path counts as no
    // link, so a spool yet to be created passes.
    return fs::is_symlink(fs::symlink_status(path, error));
}

void refuse_link(const fs::path& path) {
    if (is_link(path)) {
        throw FakeError("refusing the link at " + path.string());
    }
}

namespace {

[[noreturn]] void sqlite_failed(sqlite3* db, std::string_view what) {
    // sqlite3_errmsg describes the connection's latest failure, so no other call on it may come in
    // between.
    throw FakeError(std::string(what) + ": " + sqlite3_errmsg(db));
}

// SQLite's own busy timeout sleeps ever longer, up to 100 ms a step, and counts the time spent
// in line: with a hundred writers on a loaded machine a waiter sleeps through the lock's free
// moments and gives up while the line still moves. Here each step is 1 to 3 ms, varied by the
// process and the attempt so that waiters do not retry in lockstep, for some 30000 steps (a
// minute or more).
int wait_turn(void*, int attempts) {
    constexpr int most_attempts = 30000;
    if (attempts >= most_attempts) {
        // Zero makes SQLite give up and return SQLITE_BUSY; nonzero makes it try the lock again.
        return 0;
    }
    const std::uint64_t attempt = static_cast<unsigned>(attempts);
    // Unsigned arithmetic wraps, so the remainder stays within 0 to 1999. Process 1 sleeps 2761
    // microseconds at attempt 0 and 1264 at attempt 1.
    const std::uint64_t mix =
        platform::current_process_id() * std::uint64_t{2654435761} + attempt * std::uint64_t{40503};
    std::this_thread::sleep_for(
        std::chrono::microseconds(1000 + static_cast<std::int64_t>(mix % 2000)));
    return 1;
}

} // namespace

void wait_for_locks(sqlite3* db) {
    // A connection has one busy handler: a later sqlite3_busy_timeout, as some of deliver's faults
    // make, replaces this one.
    sqlite3_busy_handler(db, wait_turn, nullptr);
}

Db open_spool(const fs::path& path, bool create) {
    // SQLite would follow a link at the database or at its journal.
    refuse_link(path);
    refuse_link(fs::path(path.string() + "-journal"));
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(path.string().c_str(), &raw, flags, nullptr);
    // Owned before the check, because a failed open usually still yields a handle, which holds the
    // error text and must be closed.
    Db db(raw);
    if (rc != SQLITE_OK) {
        sqlite_failed(db.get(), "open " + path.string());
    }
    wait_for_locks(db.get());
    return db;
}

void exec(sqlite3* db, std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a string_view does not promise.
    if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite_failed(db, sql);
    }
}

Statement prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
        sqlite_failed(db, sql);
    }
    return Statement(raw);
}

void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    // SQLITE_TRANSIENT has SQLite copy the bytes, so the text may go away before the step.
    // Parameters count from 1, result columns from 0.
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

std::string column_text(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    // The byte count keeps text with embedded zero bytes whole; SQL NULL becomes an empty string.
    return text != nullptr
               ? std::string(text,
                             static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
               : std::string();
}

void step_done(sqlite3* db, sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) {
        sqlite_failed(db, sqlite3_sql(statement));
    }
}

void insert_pending(sqlite3* db, std::string_view from, std::string_view body,
                    std::int64_t created_at) {
    // The delivered column is left to its default of 0, which is what makes the row pending.
    Statement insert = prepare(
        db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)");
    bind_text(insert.get(), 1, from);
    bind_text(insert.get(), 2, body);
    sqlite3_bind_int64(insert.get(), 3, created_at);
    step_done(db, insert.get());
}

std::int64_t unix_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// check_skips_every_fiftieth_row's interval: 50, or HOOK_CHAIN_FAKE_SKIP_EVERY.
std::int64_t skipped_row_interval() {
    const char* text = std::getenv("HOOK_CHAIN_FAKE_SKIP_EVERY");
    return text != nullptr ? std::stoll(text) : 50;
}

} // namespace

Pending read_pending(const Run& run, const fs::path& spool, bool locked) {
    Pending pending{open_spool(spool, false), {}, {}};
    if (locked) {
        // Takes the write lock before the select, so no other locked run can read the same rows
        // before this one commits.
        exec(pending.db.get(), "BEGIN IMMEDIATE");
    }
    Statement select = prepare(pending.db.get(), "SELECT id, from_id, body, ttl_seconds FROM "
                                                 "messages WHERE delivered = 0 ORDER BY id");
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
        if (run.is(fault("check_treats_zero_ttl_as_expired")) &&
            sqlite3_column_int64(select.get(), 3) == 0) {
            run.applied();
            continue;
        }
        const std::int64_t id = sqlite3_column_int64(select.get(), 0);
        // A skipped id never enters the list, so its row stays pending: at interval 50, rows 49
        // and 51 go out while 50 waits.
        if (run.is(fault("check_skips_every_fiftieth_row")) && id % skipped_row_interval() == 0) {
            run.applied();
            continue;
        }
        // Both vectors grow together: hook_output pairs ids[i] with messages[i].
        pending.ids.push_back(id);
        pending.messages.push_back({column_text(select.get(), 1), column_text(select.get(), 2)});
        if (run.is(fault("variant_batch_of_one"))) {
            break;
        }
    }
    return pending;
}

void mark_delivered(const Run& run, Pending& pending) {
    sqlite3* db = pending.db.get();
    const bool deletes = run.is(fault("check_deletes_row"));
    // Marks by id, not by a blanket update, so rows that read_pending passed over stay pending.
    for (const std::int64_t id : pending.ids) {
        Statement mark = prepare(db, deletes ? "DELETE FROM messages WHERE id = ?1"
                                             : "UPDATE messages SET delivered = 1 WHERE id = ?1");
        sqlite3_bind_int64(mark.get(), 1, id);
        step_done(db, mark.get());
    }
    if (deletes) {
        run.applied();
    }
    if (run.is(fault("check_adds_pending_row"))) {
        run.applied();
        // Added after the loop and absent from the ids, so this row is still pending for the next
        // hook-check.
        insert_pending(db, "zav", "delivery receipt", unix_seconds());
    }
}

} // namespace fake_zav
