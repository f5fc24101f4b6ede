// Small read operations the commands share. Both work on bytes (binary mode).
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace zav {

// Everything left on `in`. Throws std::runtime_error when the stream fails while reading.
std::string read_all(std::istream& in);

// What is left on `in` when it is at most `limit` bytes; nullopt when there is more, once
// `limit` + 1 bytes have been read (the rest is left unread). Throws std::runtime_error when
// the stream fails while reading.
std::optional<std::string> read_at_most(std::istream& in, std::size_t limit);

// The whole content of `file`; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& file);

} // namespace zav
