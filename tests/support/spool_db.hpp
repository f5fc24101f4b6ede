// The agent's SQLite message spool, spool.db in the perch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace hook_chain {

inline constexpr std::string_view spool_schema =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";

inline constexpr std::string_view spool_insert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)";

// Owns one open connection to a spool. One owner: movable, not copyable. Every SQLite
// failure aborts the case as a failed setup step with SQLite's extended result code and
// message.
class SpoolDb {
public:
    enum Delivered : int { pending = 0, delivered = 1 };

    // Opens (creating when missing) the perch's spool.db for reading and writing. A path
    // longer than SQLite can open is named as the cause.
    static SpoolDb open(const std::filesystem::path& perch);

    SpoolDb(SpoolDb&& other) noexcept;
    SpoolDb& operator=(SpoolDb&& other) noexcept;
    SpoolDb(const SpoolDb&) = delete;
    SpoolDb& operator=(const SpoolDb&) = delete;
    ~SpoolDb();

    // Creates the messages table when it is missing.
    void create_schema();

    // Inserts one message; returns the number of rows changed.
    std::int64_t insert_message(std::string_view from_id, std::string_view body,
                                std::int64_t created_at, std::int64_t ttl_seconds);

    // Counts the rows whose delivered column is `state`.
    std::int64_t count_messages(Delivered state);

    // The bodies of the rows whose delivered column is `state`, in the order of their ids.
    std::vector<std::string> bodies(Delivered state);

    // Runs `insert_message`'s steps with another statement text (for testing its checks).
    std::int64_t insert_with(std::string_view statement, std::string_view from_id,
                             std::string_view body, std::int64_t created_at,
                             std::int64_t ttl_seconds);

    const std::string& path() const noexcept { return path_; }

private:
    SpoolDb(sqlite3* connection, std::string path) : db_(connection), path_(std::move(path)) {}
    void close() noexcept;

    sqlite3* db_ = nullptr;
    std::string path_;
};

} // namespace hook_chain
