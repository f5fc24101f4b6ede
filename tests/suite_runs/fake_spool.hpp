// fake_zav's files and spool: the links it refuses, and the SQLite message spool it keeps as
// the suite's schema has it.
#pragma once

#include "suite_runs/fake_faults.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <vector>

namespace fake_zav {

// Whether the path is a symbolic link (or, on Windows, another reparse point the library
// reports as one). A write through it would land outside the home.
bool is_link(const std::filesystem::path& path);

// Throws FakeError when the path is a link.
void refuse_link(const std::filesystem::path& path);

struct CloseDb {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

inline constexpr std::string_view spool_schema = "CREATE TABLE IF NOT EXISTS messages ("
                                                 " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                                 " from_id TEXT NOT NULL,"
                                                 " body TEXT NOT NULL,"
                                                 " created_at INTEGER NOT NULL,"
                                                 " ttl_seconds INTEGER NOT NULL DEFAULT 0,"
                                                 " delivered INTEGER NOT NULL DEFAULT 0)";

// Opens a spool (creating it when asked), refusing a link at the database or its journal; waits
// its turn for another writer's lock in short steps, giving up after 5 s in which no writer
// changed the database, or after about a minute in all.
Db open_spool(const std::filesystem::path& path, bool create);
void exec(sqlite3* db, std::string_view sql);
Statement prepare(sqlite3* db, std::string_view sql);
void bind_text(sqlite3_stmt* statement, int index, std::string_view text);
std::string column_text(sqlite3_stmt* statement, int column);
// Steps a statement that returns no row; throws FakeError on any other outcome.
void step_done(sqlite3* db, sqlite3_stmt* statement);
void insert_pending(sqlite3* db, std::string_view from, std::string_view body,
                    std::int64_t created_at);
std::int64_t unix_seconds();

struct Message {
    std::string from;
    std::string body;
};

// The pending rows of a spool, read inside its write transaction unless `locked` is false.
struct Pending {
    Db db;
    std::vector<std::int64_t> ids;
    std::vector<Message> messages;
};

Pending read_pending(const Run& run, const std::filesystem::path& spool, bool locked);

// Marks the rows delivered, or what the fault does instead, within the open transaction.
void mark_delivered(const Run& run, Pending& pending);

} // namespace fake_zav
