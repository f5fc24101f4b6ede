// Small read operations the commands share. Both work on bytes (binary mode).
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace zav {

// Everything left on `in`. Throws std::runtime_error when the stream fails while reading.
std::string read_all(std::istream& in);

// The whole content of `file`; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& file);

} // namespace zav
