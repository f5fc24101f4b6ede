// An agent's spool.db: the messages delivered to it, kept after they are handed over.
#pragma once

#include "sqlite.hpp"

#include <chrono>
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

// The sentinel beside spool.db that says a row may be pending: present whenever one is, so
// that a reader can trust its absence. deliver makes it and commits its row while it holds the
// agent directory's lock (and the spool's write lock); hook-check removes it only under one of
// the two with nothing left pending: after its commit, still under the directory's lock, or
// when it found nothing, under the spool's write lock.
constexpr std::string_view has_messages = ".has-messages";

// How long a writer of the spool waits for the agent directory's lock. It is held only from a
// commit to the sentinel's change, a moment, by the one writer that holds the spool's lock or
// has just released it.
constexpr std::chrono::milliseconds sentinel_lock_patience(5000);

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
