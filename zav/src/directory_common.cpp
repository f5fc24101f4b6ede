#include "directory.hpp"
#include "directory_names.hpp"
#include "utf8_path.hpp"

#include <algorithm>
#include <random>

namespace zav {

namespace {

constexpr std::string_view temporary_end = ".tmp";
constexpr std::size_t suffix_digits = 16;
constexpr std::string_view hex_digits = "0123456789abcdef";

} // namespace

std::string temporary_name(std::string_view name) {
    std::random_device device;
    std::uniform_int_distribution<unsigned long long> draw;
    unsigned long long bits = draw(device);
    std::string temporary(name);
    temporary += '.';
    for (std::size_t i = 0; i < suffix_digits; ++i) {
        temporary += hex_digits[bits & 0xfU];
        bits >>= 4U;
    }
    temporary += temporary_end;
    return temporary;
}

bool is_temporary_name(std::string_view entry, std::string_view name) {
    if (entry.size() != name.size() + 1 + suffix_digits + temporary_end.size() ||
        entry.substr(0, name.size()) != name || entry[name.size()] != '.' ||
        entry.substr(entry.size() - temporary_end.size()) != temporary_end) {
        return false;
    }
    const std::string_view suffix = entry.substr(name.size() + 1, suffix_digits);
    return std::all_of(suffix.begin(), suffix.end(),
                       [](char c) { return hex_digits.find(c) != std::string_view::npos; });
}

void refuse_link(const std::filesystem::path& file) {
    throw LinkRefused("refusing " + path_to_utf8(file) + ": it is a link, which zav never follows");
}

void Directory::check_database_names(std::string_view name) const {
    // SQLite opens the database and, beside it, its rollback journal, write-ahead log and
    // shared-memory file by name. A link there could lead its writes elsewhere; a FIFO or
    // device would block the open (a FIFO's open waits for a writer) or take the writes.
    for (const std::string_view ending : {"", "-journal", "-wal", "-shm"}) {
        const std::string entry = std::string(name) + std::string(ending);
        switch (kind(entry)) {
        case EntryKind::missing:
        case EntryKind::file:
            break;
        case EntryKind::link:
            refuse_link(path_ / path_from_utf8(entry));
        case EntryKind::directory:
        case EntryKind::other:
            throw std::runtime_error("refusing " + path_to_utf8(path_ / path_from_utf8(entry)) +
                                     ": it is not a regular file (a FIFO, device or "
                                     "directory), which SQLite cannot use");
        }
    }
}

} // namespace zav
