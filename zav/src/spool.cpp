#include "spool.hpp"

#include "sqlite.hpp"

namespace zav {

const std::string_view spool_schema = R"(CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0
        ))";

void append_message(const std::filesystem::path& spool, std::string_view from,
                    std::string_view body, std::int64_t created_at) {
    sqlite::Database db(spool, sqlite::OpenMode::create_missing);
    sqlite::ImmediateTransaction transaction(db);
    db.execute(spool_schema);
    sqlite::Statement insert = db.prepare("INSERT INTO messages (from_id, body, created_at, "
                                          "ttl_seconds, delivered) VALUES (?1, ?2, ?3, 0, 0)");
    insert.bind(1, from);
    insert.bind(2, body);
    insert.bind(3, created_at);
    insert.step();
    transaction.commit();
}

namespace {

// The pending messages, and the update that marks them delivered, by the same condition:
// inside the write transaction nothing else changes the table, so the one update marks exactly
// the rows taken, however many there are.
constexpr std::string_view select_pending =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds = 0 OR created_at + ttl_seconds >= ?1) ORDER BY id";
constexpr std::string_view mark_pending =
    "UPDATE messages SET delivered = 1 WHERE delivered = 0 AND "
    "(ttl_seconds = 0 OR created_at + ttl_seconds >= ?1)";

} // namespace

std::vector<SpoolMessage> take_pending(const std::filesystem::path& spool, std::int64_t now) {
    sqlite::Database db(spool, sqlite::OpenMode::existing);
    sqlite::ImmediateTransaction transaction(db);
    // A spool file without the table (created empty by hand, say) simply holds nothing.
    db.execute(spool_schema);

    std::vector<SpoolMessage> pending;
    {
        sqlite::Statement select = db.prepare(select_pending);
        select.bind(1, now);
        while (select.step()) {
            pending.push_back(
                {select.column_int64(0), select.column_text(1), select.column_text(2)});
        }
    }
    if (pending.empty()) {
        return pending;
    }
    sqlite::Statement mark = db.prepare(mark_pending);
    mark.bind(1, now);
    mark.step();
    transaction.commit();
    return pending;
}

} // namespace zav
