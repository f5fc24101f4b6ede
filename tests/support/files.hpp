// File operations of the fixtures and cases. Every failure aborts the case as a failed setup
// step, naming the operation and the path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace hook_chain {

// A path exists when its metadata can be read, following links; any error counts as absence.
bool path_exists(const std::filesystem::path& path) noexcept;

// Creates the directory with every missing parent; existing directories are accepted.
void make_directories(const std::filesystem::path& path);

// Writes the bytes as the whole file: created when missing, truncated when present.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes the bytes as a file that must not exist yet.
void write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Reads the whole file.
std::string read_file(const std::filesystem::path& path);

// Reads the whole file, which must be valid UTF-8.
std::string read_utf8_file(const std::filesystem::path& path);

// Counts the entries of a directory whose name has the extension `extension` (compared
// case-sensitively): the part of the name after its last dot, where a name whose only dot is
// its first character, or that has no dot, has none. Entries of every kind count; entries the
// listing reports as errors are skipped. Failing to open the directory aborts the case.
std::size_t count_entries_with_extension(const std::filesystem::path& directory,
                                         std::string_view extension);

// Aborts the case: "setup failed: OPERATION PATH: DESCRIPTION".
[[noreturn]] void fail_file_operation(std::string_view operation, const std::filesystem::path& path,
                                      const std::error_code& error);

} // namespace hook_chain
