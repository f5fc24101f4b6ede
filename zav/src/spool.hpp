// An agent's spool.db: the messages delivered to it, kept after they are handed over.
#pragma once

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

// Appends one pending message (ttl 0: it never expires) in one write transaction, creating the
// spool file and its table when missing. Throws sqlite::Error.
void append_message(const std::filesystem::path& spool, std::string_view from,
                    std::string_view body, std::int64_t created_at);

// In one write transaction: takes the pending messages (not yet delivered and not expired at
// `now`) in the order they arrived and marks exactly those delivered. The spool file must exist.
// Throws sqlite::Error.
std::vector<SpoolMessage> take_pending(const std::filesystem::path& spool, std::int64_t now);

} // namespace zav
