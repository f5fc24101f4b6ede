// Small file operations the commands share. All of them work on bytes (binary mode).
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace zav {

// Everything left on `in`. Throws std::runtime_error when the stream fails while reading.
std::string read_all(std::istream& in);

// The whole content of `file`; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& file);

// Creates `file` empty, or leaves it as it is when it exists. Throws std::runtime_error.
void touch(const std::filesystem::path& file);

// Removes `file` when it is there. Throws std::runtime_error when it is there and stays.
void remove_if_present(const std::filesystem::path& file);

// Replaces `file` with `content` in one step: writes a fresh temporary file beside it, then
// renames it over `file`. Readers see the old content or the new, never a part. Throws
// std::runtime_error; the temporary file is removed on failure.
void write_file_atomically(const std::filesystem::path& file, std::string_view content);

} // namespace zav
