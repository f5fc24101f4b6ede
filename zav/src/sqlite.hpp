// Thin owners of SQLite connections, statements and write transactions. Every failing SQLite
// call throws sqlite::Error carrying SQLite's message and the database file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace zav::sqlite {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class OpenMode {
    existing,       // read-write; fails when the file is not there
    create_missing, // read-write; creates an empty database when the file is not there
};

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1. Text is bound as bytes, embedded NULs included.
    void bind(int index, std::string_view text);
    void bind(int index, std::int64_t value);

    // Advances to the next row: true when a row is available, false when the statement is done.
    bool step();
    // Makes the statement ready to run again; bindings are kept until rebound.
    void reset();

    [[nodiscard]] std::int64_t column_int64(int index) const;
    [[nodiscard]] std::string column_text(int index) const;

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* statement, const std::string& file);
    [[noreturn]] void fail(std::string_view action) const;

    sqlite3* db_;
    sqlite3_stmt* statement_;
    const std::string* file_;
};

class Database {
public:
    // Opens `file`; `extra_flags` are further SQLite open flags. A connection that finds the
    // database locked retries in short steps (1 to 3 ms) for as long as other writers make
    // progress, and gives up after 5000 ms in which none committed (a holder that hangs), or
    // after 60 s in all. Short steps keep a waiter from sleeping through the moments the lock
    // is free, so that however many wait, each gets its turn; a limit on progress rather than
    // on the time waited keeps a queue that a slow disk drains slowly from failing writers
    // that are merely in line.
    Database(const std::filesystem::path& file, OpenMode mode, int extra_flags = 0);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Prepares one SQL statement. The statement must not outlive the database.
    [[nodiscard]] Statement prepare(std::string_view sql);
    // Runs one SQL statement that returns no rows of interest.
    void execute(std::string_view sql);

    [[nodiscard]] const std::string& file() const { return file_; }

private:
    [[noreturn]] void fail(std::string_view action) const;
    static int on_busy(void* self, int attempts);

    // Whether the database file changed since the last look: another writer committed.
    bool file_changed();

    std::filesystem::path path_;
    std::string file_;
    sqlite3* db_ = nullptr;
    std::chrono::steady_clock::time_point busy_since_;
    std::chrono::steady_clock::time_point progress_at_;
    std::chrono::steady_clock::time_point looked_at_;
    std::filesystem::file_time_type seen_time_;
    std::uintmax_t seen_size_ = 0;
    std::minstd_rand jitter_;
};

// BEGIN IMMEDIATE on construction: takes the write lock up front, so that two writers never
// deadlock upgrading read locks. Rolls back on destruction unless committed.
class ImmediateTransaction {
public:
    explicit ImmediateTransaction(Database& db);
    ImmediateTransaction(const ImmediateTransaction&) = delete;
    ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
    ~ImmediateTransaction();

    void commit();

private:
    Database& db_;
    bool open_ = true;
};

} // namespace zav::sqlite
