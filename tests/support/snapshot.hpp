// What a sandbox home holds, written down for a failure report.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace hook_chain {

// How much a snapshot shows.
struct SnapshotLimits {
    std::size_t lines = 300;              // entries, message rows and notes
    std::size_t bytes = 48 * 1024;        // the listing as a whole
    std::size_t file_contents = 4 * 1024; // a file's contents are shown up to this size
    std::size_t body = 256;               // of a message body
};

// Lists everything under `home` as it stands: each entry, in sorted order (depth first, the
// names of a directory sorted by their bytes), as its path relative to the home with its
// kind: a file with its size and, when small, its contents; a directory; a link with the
// target it names; a FIFO, socket, device or other entry by its kind. After a spool.db come
// the rows of its messages table (id, sender, delivered flag, ttl, body), read through a
// read-only connection that is closed before this returns. Texts are escaped as transcripts
// escape output. Past the limits, one line says what was left out.
//
// It reads and never changes anything: no link is followed, only regular files are opened.
// Whatever cannot be read shows as a note in the listing; this never throws.
std::string snapshot_home(const std::filesystem::path& home,
                          const SnapshotLimits& limits = {}) noexcept;

} // namespace hook_chain
