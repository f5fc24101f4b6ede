// Direct access to an agent's spool.db, to prepare rows and to check what zav left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zav::testing {

struct SpoolRow {
    std::int64_t id = 0;
    std::string from;
    std::string body;
    std::int64_t created_at = 0;
    std::int64_t ttl_seconds = 0;
    std::int64_t delivered = 0;
};

// Every row of the messages table, by id.
std::vector<SpoolRow> spool_rows(const std::filesystem::path& spool);

// Every row, by id; none when the file is missing or holds no messages table (a spool whose
// first write was rolled back).
std::vector<SpoolRow> stored_rows(const std::filesystem::path& spool);

// Adds a row (its id is assigned by the table), creating the file and table when missing.
void add_spool_row(const std::filesystem::path& spool, const SpoolRow& row);

} // namespace zav::testing
