/*
 * Keeps an agent's messages as rows of one SQLite table, inside a write transaction that opens
 * with the object. A handover calls pending() and mark_delivered() with the same `now`, then
 * commit(); without the commit the rows stay pending. Delivered rows are flagged, not deleted.
 */
#include "spool.hpp"

namespace zav {

// AUTOINCREMENT never reuses an id, so ordering by id gives the order of arrival.
const std::string_view spool_schema = R"(CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0
        ))";

namespace {

// The pending messages, and the update that marks them delivered, by the same condition.
constexpr std::string_view select_pending =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds = 0 OR created_at + ttl_seconds >= ?1) ORDER BY id";
// Change both conditions together, or messages are marked that were never returned. With
// created_at 100 and ttl_seconds 50, a message is still pending at 150 and expired at 151.
constexpr std::string_view mark_pending =
    "UPDATE messages SET delivered = 1 WHERE delivered = 0 AND "
    "(ttl_seconds = 0 OR created_at + ttl_seconds >= ?1)";

} // namespace

// The connection must open before the transaction begins on it. The table is created inside that
// transaction, so a rollback undoes it too.
SpoolTransaction::SpoolTransaction(const std::filesystem::path& spool, sqlite::OpenMode mode,
                                   int extra_flags)
    : db_(spool, mode, extra_flags), transaction_(db_) {
    // A spool file without the table (created empty by hand, say) simply holds nothing.
    db_.execute(spool_schema);
}

void SpoolTransaction::append(std::string_view from, std::string_view body,
                              std::int64_t created_at) {
    sqlite::Statement insert = db_.prepare("INSERT INTO messages (from_id, body, created_at, "
                                           "ttl_seconds, delivered) VALUES (?1, ?2, ?3, 0, 0)");
    insert.bind(1, from);
    insert.bind(2, body);
    insert.bind(3, created_at);
    insert.step();
}

std::vector<SpoolMessage> SpoolTransaction::pending(std::int64_t now) {
    std::vector<SpoolMessage> messages;
    sqlite::Statement select = db_.prepare(select_pending);
    select.bind(1, now);
    while (select.step()) {
        messages.push_back({select.column_int64(0), select.column_text(1), select.column_text(2)});
    }
    return messages;
}

void SpoolTransaction::mark_delivered(std::int64_t now) {
    sqlite::Statement mark = db_.prepare(mark_pending);
    mark.bind(1, now);
    // One step runs the whole update; matching no row is not an error.
    mark.step();
}

// If this throws, the transaction still counts as open and its destructor tries to roll back.
void SpoolTransaction::commit() {
    transaction_.commit();
}

} // namespace zav
