/*
 * Renders a home directory as bounded text for a case's report. snapshot_home walks the tree depth
 * first through list_directory and list_entry, which call each other; for a file named spool.db,
 * list_spool adds the rows of its messages table below the entry. They all write into one Listing,
 * which holds the line and byte limits and counts what did not fit, and finish turns those counts
 * into a closing line. File system and SQLite errors met on the way become notes in the text, so
 * the walk goes on past them.
 */
#include "snapshot.hpp"

#include "paths.hpp"
#include "platform.hpp"
#include "text.hpp"

#include <algorithm>
#include <cstdio>
#include <sqlite3.h>
#include <string_view>
#include <vector>

namespace hook_chain {
namespace {
namespace fs = std::filesystem;

// How many entries a snapshot visits at most, shown or not: a tool that filled the home with
// a million files costs the report a bounded walk.
constexpr std::size_t visit_limit = 100'000;

// The listing under construction: lines are taken while they fit the limits; the rest are
// counted, by kind, for the closing line.
class Listing {
public:
    explicit Listing(const SnapshotLimits& limits) : limits_(limits) {}

    // The values index left_out_ here and names in finish, so a new kind needs a slot in both and
    // a higher loop bound there.
    enum class Kind { entry, row, note };

    // Adds one line (given without its line end) when it fits; returns whether it did.
    bool add(Kind kind, std::string_view line) {
        // The 1 is for the line end: with 90 of 100 bytes used, a line of 9 bytes fits and one of
        // 10 is counted. A refused line does not close the listing, so a shorter one may still be
        // taken later. A line with a note embedded after a line break counts as one.
        if (lines_ < limits_.lines && text_.size() + line.size() + 1 <= limits_.bytes) {
            text_ += line;
            text_ += '\n';
            ++lines_;
            return true;
        }
        leave_out(kind);
        return false;
    }

    // Counts a line that is not even formed, the listing being full.
    void leave_out(Kind kind) noexcept { ++left_out_[static_cast<std::size_t>(kind)]; }

    // Whether a line of any length is still taken.
    bool full() const noexcept { return lines_ >= limits_.lines || text_.size() >= limits_.bytes; }

    // Counts an entry visited; false once the walk has visited as many as it may.
    bool visit() noexcept {
        // From here on the counts of what was left out are lower bounds, which finish marks with
        // "at least".
        if (visited_ >= visit_limit) {
            walk_cut_ = true;
            return false;
        }
        ++visited_;
        return true;
    }

    // Moves the text out, so the listing is spent afterwards. The closing line is added outside
    // the limits and only when something is missing: counts of 3, 0 and 1 give "3 entries, 1
    // notes".
    std::string finish() && {
        static constexpr std::string_view names[] = {"entries", "message rows", "notes"};
        std::string left;
        for (std::size_t k = 0; k < 3; ++k) {
            if (left_out_[k] != 0 || (k == 0 && walk_cut_)) {
                left += left.empty() ? "" : ", ";
                left += (k == 0 && walk_cut_ ? "at least " : "") + std::to_string(left_out_[k]) +
                        " " + std::string(names[k]);
            }
        }
        if (!left.empty()) {
            text_ += "  ... left out: " + left + " (a snapshot shows at most " +
                     std::to_string(limits_.lines) + " lines and " + std::to_string(limits_.bytes) +
                     " bytes)\n";
        }
        return std::move(text_);
    }

private:
    // Held by reference: the limits must outlive the listing.
    const SnapshotLimits& limits_;
    std::string text_;
    std::size_t lines_ = 0;
    std::size_t left_out_[3] = {0, 0, 0};
    std::size_t visited_ = 0;
    bool walk_cut_ = false;
};

// Escapes at most `limit` bytes of `bytes`, cut at the start of a character, and says how many
// more there were.
std::string capped(std::string_view bytes, std::size_t limit) {
    if (bytes.size() <= limit) {
        return escape_for_report(bytes);
    }
    // Steps back over UTF-8 continuation bytes, at most four, so bytes that are not UTF-8 cannot
    // pull the cut far back. With limit 5, "abcdé" has 6 bytes and bytes[5] is the second half of
    // the é; the cut moves to 4 and the result is "abcd" and 2 more bytes. The limit applies
    // before escaping, so the result can be longer than it.
    std::size_t cut = limit;
    while (cut > 0 && cut + 4 > limit && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return escape_for_report(bytes.substr(0, cut)) + " and " + std::to_string(bytes.size() - cut) +
           " more bytes";
}

void add_note(Listing& out, std::string_view indent, std::string_view text) {
    out.add(Listing::Kind::note, std::string(indent) + "note: " + std::string(text));
}

std::string reason(const fs::filesystem_error& error) {
    // Only the code's message: what() may also carry the operation and path, which the notes state
    // themselves.
    return error.code().message();
}

// One prepared statement and its connection, both closed when it goes out of scope.
class ReadOnlySpool {
public:
    ReadOnlySpool() = default;
    ReadOnlySpool(const ReadOnlySpool&) = delete;
    ReadOnlySpool& operator=(const ReadOnlySpool&) = delete;
    ~ReadOnlySpool() {
        // The statement goes first: sqlite3_close refuses to close a connection that still has
        // one. Both calls accept null, so a spool that failed halfway is cleaned up the same way.
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }

    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
};

constexpr std::string_view rows_query =
    "SELECT id, from_id, delivered, ttl_seconds, body FROM messages ORDER BY id";

// A column's value as a row line shows it: numbers as they are, text escaped and capped.
std::string column_text(sqlite3_stmt* statement, int column, std::size_t limit) {
    // The type is asked before any value is fetched, since a conversion may change what SQLite
    // reports.
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return std::to_string(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT: {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%g", sqlite3_column_double(statement, column));
        return buffer;
    }
    case SQLITE_NULL:
        return "NULL";
    case SQLITE_BLOB: {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, column));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
        // SQLite returns null for an empty blob, and the size is then taken as 0. The value is
        // fetched before its size, here and for text, because the size refers to the form fetched
        // last.
        return "blob " + capped({data, data == nullptr ? 0 : size}, limit);
    }
    default: {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
        return capped({data, data == nullptr ? 0 : size}, limit);
    }
    }
}

// The rows of the spool's messages table, below its entry.
void list_spool(const fs::path& file, std::string_view shown, Listing& out,
                const SnapshotLimits& limits) {
    constexpr std::string_view indent = "    ";
    const std::string path = to_utf8(file);
    ReadOnlySpool spool;
    const auto fail = [&](std::string_view operation, int code) {
        // A failed open normally still leaves a connection that holds the message; without one,
        // the text comes from the code alone.
        const char* message = spool.db != nullptr ? sqlite3_errmsg(spool.db) : sqlite3_errstr(code);
        add_note(out, indent,
                 "cannot read the messages of " + std::string(shown) + ": " +
                     std::string(operation) + ": " + message + " (SQLite code " +
                     std::to_string(code) + ")");
    };
    // Read-only, so a file that has vanished is an error and no new database is created in its
    // place, and a link put there is refused. The connection stays within this call, so it needs
    // no mutex.
    int rc =
        sqlite3_open_v2(path.c_str(), &spool.db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        fail("open", rc);
        return;
    }
    sqlite3_extended_result_codes(spool.db, 1);
    // A missing table or column already fails here and is reported as "query", before any row is
    // listed.
    rc = sqlite3_prepare_v2(spool.db, rows_query.data(), static_cast<int>(rows_query.size()),
                            &spool.statement, nullptr);
    if (rc != SQLITE_OK) {
        fail("query", rc);
        return;
    }
    std::size_t rows = 0;
    while ((rc = sqlite3_step(spool.statement)) == SQLITE_ROW) {
        ++rows;
        // Rows are still stepped through once the listing is full, so that the closing line can
        // count them, but their text is not formed.
        if (out.full()) {
            out.leave_out(Listing::Kind::row);
            continue;
        }
        sqlite3_stmt* row = spool.statement;
        out.add(Listing::Kind::row,
                std::string(indent) + "message id " + column_text(row, 0, limits.body) +
                    ", sender " + column_text(row, 1, limits.body) + ", delivered " +
                    column_text(row, 2, limits.body) + ", ttl " + column_text(row, 3, limits.body) +
                    ", body " + column_text(row, 4, limits.body));
    }
    // Rows listed before the failure stay, and the note follows them.
    if (rc != SQLITE_DONE) {
        fail("read", rc);
        return;
    }
    // Says that the table is empty, which would otherwise look the same as a spool whose rows were
    // not shown.
    if (rows == 0) {
        out.add(Listing::Kind::row, std::string(indent) + "messages: none");
    }
}

std::string_view kind_name(platform::EntryKind kind) {
    using platform::EntryKind;
    switch (kind) {
    case EntryKind::file:
        return "file";
    case EntryKind::directory:
        return "directory";
    case EntryKind::link:
        return "link";
    case EntryKind::fifo:
        return "fifo";
    case EntryKind::socket:
        return "socket";
    case EntryKind::block_device:
        return "block device";
    case EntryKind::character_device:
        return "character device";
    case EntryKind::other:
        // The switch has no default, so that a compiler can warn about a kind added later.
        break;
    }
    return "entry of another kind";
}

void list_entry(const fs::path& path, const std::string& relative,
                const platform::DirectoryEntry& entry, Listing& out, const SnapshotLimits& limits);

// The entries of one directory, sorted by name, each followed by what it holds.
void list_directory(const fs::path& directory, const std::string& prefix, Listing& out,
                    const SnapshotLimits& limits) {
    std::vector<platform::DirectoryEntry> entries;
    try {
        entries = platform::list_directory(directory);
    } catch (const fs::filesystem_error& error) {
        add_note(out, "  ",
                 "cannot list " +
                     (prefix.empty() ? std::string("the home")
                                     : escape_for_report(prefix.substr(0, prefix.size() - 1))) +
                     ": " + reason(error));
        return;
    }
    // Pairs each name with a pointer into entries, which must therefore not change from here on.
    // The system lists in no fixed order; sorting by the UTF-8 bytes gives the same snapshot for
    // the same tree, with "B" before "a".
    std::vector<std::pair<std::string, const platform::DirectoryEntry*>> sorted;
    sorted.reserve(entries.size());
    for (const auto& entry : entries) {
        sorted.emplace_back(to_utf8(entry.name), &entry);
    }
    std::ranges::sort(sorted, {},
                      [](const auto& named) -> const std::string& { return named.first; });
    for (const auto& [name, entry] : sorted) {
        // Returning ends the whole walk: every directory further up also gets false on its next
        // visit.
        if (!out.visit()) {
            return;
        }
        list_entry(directory / entry->name, prefix + name, *entry, out, limits);
    }
}

void list_entry(const fs::path& path, const std::string& relative,
                const platform::DirectoryEntry& entry, Listing& out, const SnapshotLimits& limits) {
    using platform::EntryKind;
    const std::string shown = escape_for_report(relative);
    std::string line = "  " + std::string(kind_name(entry.kind)) + " " + shown;
    if (entry.error) {
        // The note is part of the entry's own line, so both are shown or left out together.
        line += "\n    note: cannot read what it is: " + entry.error.message();
    } else if (entry.kind == EntryKind::file) {
        line += ", " + std::to_string(entry.size) + (entry.size == 1 ? " byte" : " bytes");
        // The size comes from the listing and the file may have grown since. Reading one byte past
        // the limit lets capped notice that and mark the contents as cut. Larger files show only
        // their size, and a full listing saves the read.
        if (entry.size <= limits.file_contents && !out.full()) {
            try {
                line += ": " + capped(platform::read_regular_file(path, limits.file_contents + 1),
                                      limits.file_contents);
            } catch (const fs::filesystem_error& error) {
                line += "\n    note: cannot read it: " + reason(error);
            }
        }
    } else if (entry.kind == EntryKind::link) {
        try {
            line += " -> " + escape_for_report(to_utf8(platform::link_target(path)));
        } catch (const fs::filesystem_error& error) {
            line += "\n    note: cannot read its target: " + reason(error);
        }
    }
    // A directory whose line did not fit is still walked, so that what it holds is counted. For a
    // spool whose line did not fit, the rows are skipped, as they would stand below no entry.
    if (!out.add(Listing::Kind::entry, line) && entry.kind != EntryKind::directory) {
        return;
    }
    if (entry.kind == EntryKind::directory) {
        // A link has a kind of its own and is not entered, so the walk stays inside the home and
        // cannot run in a circle.
        list_directory(path, relative + "/", out, limits);
    } else if (entry.kind == EntryKind::file && path.filename() == "spool.db") {
        list_spool(path, shown, out, limits);
    }
}

} // namespace

std::string snapshot_home(const fs::path& home, const SnapshotLimits& limits) noexcept {
    try {
        Listing out(limits);
        // The heading passes through add like other lines and uses up part of the limits.
        out.add(Listing::Kind::note,
                "sandbox home " + escape_for_report(to_utf8(home)) + " as the case left it:");
        list_directory(home, "", out, limits);
        return std::move(out).finish();
    } catch (const std::exception& error) {
        // Forming this message can itself run out of memory; the caller then gets an empty string,
        // as nothing may leave a noexcept function. The listing built so far is lost in both
        // cases.
        try {
            return "sandbox home " + escape_for_report(to_utf8(home)) +
                   ": note: the snapshot failed: " + error.what() + '\n';
        } catch (...) {
            return {};
        }
    }
}

} // namespace hook_chain
