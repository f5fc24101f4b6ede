/*
 * Reads and fills the messages table of a spool directly through SQLite, each function opening a
 * Database of its own. Reading needs an existing file, so stored_rows checks for the file and the
 * table before it hands over to spool_rows, while add_spool_row creates what is missing.
 */
#include "support/spool_rows.hpp"

#include "spool.hpp"
#include "sqlite.hpp"

namespace zav::testing {

std::vector<SpoolRow> spool_rows(const std::filesystem::path& spool) {
    sqlite::Database db(spool, sqlite::OpenMode::existing);
    sqlite::Statement select = db.prepare("SELECT id, from_id, body, created_at, ttl_seconds, "
                                          "delivered FROM messages ORDER BY id");
    std::vector<SpoolRow> rows;
    while (select.step()) {
        // Column numbers start at 0 and follow the SELECT list, which matches the field order of
        // SpoolRow; change all three together.
        rows.push_back({select.column_int64(0), select.column_text(1), select.column_text(2),
                        select.column_int64(3), select.column_int64(4), select.column_int64(5)});
    }
    return rows;
}

std::vector<SpoolRow> stored_rows(const std::filesystem::path& spool) {
    if (!std::filesystem::exists(spool)) {
        return {};
    }
    {
        // The block destroys this Database before spool_rows opens another on the same file.
        sqlite::Database db(spool, sqlite::OpenMode::existing);
        sqlite::Statement tables =
            db.prepare("SELECT count(*) FROM sqlite_master WHERE name = 'messages'");
        if (!tables.step() || tables.column_int64(0) == 0) {
            return {};
        }
    }
    return spool_rows(spool);
}

void add_spool_row(const std::filesystem::path& spool, const SpoolRow& row) {
    sqlite::Database db(spool, sqlite::OpenMode::create_missing);
    db.execute(spool_schema);
    sqlite::Statement insert = db.prepare("INSERT INTO messages (from_id, body, created_at, "
                                          "ttl_seconds, delivered) VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.bind(1, row.from);
    insert.bind(2, row.body);
    insert.bind(3, row.created_at);
    insert.bind(4, row.ttl_seconds);
    insert.bind(5, row.delivered);
    insert.step();
}

} // namespace zav::testing
