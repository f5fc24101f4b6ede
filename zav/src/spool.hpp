// An agent's spool.db: the messages delivered to it, kept after they are handed over.
#pragma once

#include "sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zav {

struct SpoolMessage {
    std::int64_t id = 0;
    std::string from;
    std::string body;
};

// Creates the messages table of a spool when it is missing.
extern const std::string_view spool_schema;

// One write transaction on a spool: the write lock is taken when it opens and held until
// commit() or the end of the object, which rolls back whatever commit() did not make durable.
// Every call throws sqlite::Error.
class SpoolTransaction {
public:
    // Opens `spool` (with the further SQLite open flags `extra_flags`), takes the write lock
    // and makes sure the messages table exists; with OpenMode::existing the file must exist.
    SpoolTransaction(const std::filesystem::path& spool, sqlite::OpenMode mode, int extra_flags);

    // Adds one pending message (ttl 0: it never expires).
    void append(std::string_view from, std::string_view body, std::int64_t created_at);

    // The pending messages (not yet delivered and not expired at `now`), in the order they
    // arrived.
    std::vector<SpoolMessage> pending(std::int64_t now);

    // Marks delivered exactly the messages that pending(now) returned: nothing else can change
    // the table while the transaction holds the write lock.
    void mark_delivered(std::int64_t now);

    void commit();

private:
    sqlite::Database db_;
    sqlite::ImmediateTransaction transaction_;
};

} // namespace zav
