#include "sqlite.hpp"

#include "utf8_path.hpp"

#include <sqlite3.h>
#include <thread>
#include <utility>

namespace zav::sqlite {

namespace {

// A writer gives up when the lock let no other writer commit for this long,
constexpr std::chrono::milliseconds stalled_limit(5000);
// or when it waited this long in all.
constexpr std::chrono::seconds wait_limit(60);
// How often a waiter looks for another writer's commit.
constexpr std::chrono::milliseconds progress_look(10);

[[noreturn]] void throw_error(const std::string& file, std::string_view action,
                              std::string_view message) {
    std::string text = "SQLite ";
    text += action;
    text += " failed on ";
    text += file;
    text += ": ";
    text += message;
    throw Error(text);
}

} // namespace

Statement::Statement(sqlite3* db, sqlite3_stmt* statement, const std::string& file)
    : db_(db), statement_(statement), file_(&file) {}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)), file_(other.file_) {}

Statement::~Statement() {
    // sqlite3_finalize only repeats the error of the last step, which was reported already.
    sqlite3_finalize(statement_);
}

void Statement::fail(std::string_view action) const {
    throw_error(*file_, action, sqlite3_errmsg(db_));
}

void Statement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
        fail("bind");
    }
}

void Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) {
        fail("bind");
    }
}

bool Statement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    fail("step");
}

void Statement::reset() {
    if (sqlite3_reset(statement_) != SQLITE_OK) {
        fail("reset");
    }
}

std::int64_t Statement::column_int64(int index) const {
    return sqlite3_column_int64(statement_, index);
}

std::string Statement::column_text(int index) const {
    const unsigned char* text = sqlite3_column_text(statement_, index);
    const int size = sqlite3_column_bytes(statement_, index);
    if (text == nullptr) {
        if (sqlite3_errcode(db_) == SQLITE_NOMEM) {
            fail("read column");
        }
        return {};
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

Database::Database(const std::filesystem::path& file, OpenMode mode, int extra_flags)
    : path_(file), file_(path_to_utf8(file)), jitter_(std::random_device{}()) {
    // A connection serves only the call that opened it, one thread: it needs no mutex of its own.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | extra_flags;
    if (mode == OpenMode::create_missing) {
        flags |= SQLITE_OPEN_CREATE;
    }
    const int rc = sqlite3_open_v2(file_.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        throw_error(file_, "open", message);
    }
    if (sqlite3_busy_handler(db_, &Database::on_busy, this) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_close(db_);
        throw_error(file_, "busy handler", message);
    }
}

bool Database::file_changed() {
    std::error_code ec;
    const std::filesystem::file_time_type time = std::filesystem::last_write_time(path_, ec);
    const std::uintmax_t size = ec ? 0 : std::filesystem::file_size(path_, ec);
    const bool changed = time != seen_time_ || size != seen_size_;
    seen_time_ = time;
    seen_size_ = size;
    return changed;
}

int Database::on_busy(void* self, int attempts) {
    // SQLite's own busy timeout sleeps ever longer, up to 100 ms a step: under many writers a
    // waiter then sleeps through most of the lock's free moments and loses them to the others,
    // and its limit counts the time spent in line however fast the line moves. Here each step
    // is short, with jitter so that waiters do not retry in lockstep, and a waiter gives up
    // only when the line stops moving.
    auto& db = *static_cast<Database*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (attempts == 0) {
        db.busy_since_ = now;
        db.progress_at_ = now;
        db.looked_at_ = now;
        db.file_changed();
    } else if (now - db.looked_at_ >= progress_look) {
        db.looked_at_ = now;
        if (db.file_changed()) {
            db.progress_at_ = now;
        }
    }
    if (now - db.progress_at_ >= stalled_limit || now - db.busy_since_ >= wait_limit) {
        return 0;
    }
    std::uniform_int_distribution<int> step_us(1000, 3000);
    std::this_thread::sleep_for(std::chrono::microseconds(step_us(db.jitter_)));
    return 1;
}

Database::~Database() {
    // Every statement is finalized by its owner before the database goes, so this succeeds.
    sqlite3_close(db_);
}

void Database::fail(std::string_view action) const {
    throw_error(file_, action, sqlite3_errmsg(db_));
}

Statement Database::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
        SQLITE_OK) {
        fail("prepare");
    }
    if (statement == nullptr) {
        throw_error(file_, "prepare", "no SQL statement given");
    }
    return Statement(db_, statement, file_);
}

void Database::execute(std::string_view sql) {
    Statement statement = prepare(sql);
    while (statement.step()) {
    }
}

ImmediateTransaction::ImmediateTransaction(Database& db) : db_(db) {
    db_.execute("BEGIN IMMEDIATE");
}

ImmediateTransaction::~ImmediateTransaction() {
    if (open_) {
        try {
            db_.execute("ROLLBACK");
        } catch (...) {
            // Nothing was committed, and the connection rolls back when it closes.
        }
    }
}

void ImmediateTransaction::commit() {
    db_.execute("COMMIT");
    open_ = false;
}

} // namespace zav::sqlite
