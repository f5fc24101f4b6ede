// The few operating-system services the fixtures need besides processes. One file per
// platform implements them (platform_posix.cpp, platform_windows.cpp).
#pragma once

#include "process.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace hook_chain::platform {

// Creates a new directory with a unique name in the system's temporary directory, private to
// the current user, in one exclusive step (no other thread or process can get the same one).
// Throws std::filesystem::filesystem_error.
std::filesystem::path make_private_temp_directory();

// Removes a tree without following symbolic links or other reparse points (a link is
// removed as a link, its target is untouched). Entries made read-only, or directories made
// unwritable, are made writable first. Returns whether the tree is gone.
bool remove_tree(const std::filesystem::path& path) noexcept;

// A device that refuses every write as a full disk would (/dev/full), where the system has one;
// Windows has none.
std::optional<std::filesystem::path> full_device();

// The current process's id.
std::uint64_t current_process_id();

// What an entry of a directory is, seen without following a link.
enum class EntryKind { file, directory, link, fifo, socket, block_device, character_device, other };

struct DirectoryEntry {
    std::filesystem::path name; // within its directory
    EntryKind kind = EntryKind::other;
    std::uint64_t size = 0; // of a file
    std::error_code error;  // set when the entry's kind could not be read (kind is `other`)
};

// The entries of a directory, in no particular order, without following any of them (a link
// to a directory is a link). Throws std::filesystem::filesystem_error.
std::vector<DirectoryEntry> list_directory(const std::filesystem::path& directory);

// The target a symbolic link (on Windows, a symbolic link or junction) names, as it is stored;
// nothing at the target is read. Throws std::filesystem::filesystem_error.
std::filesystem::path link_target(const std::filesystem::path& link);

// The first `limit` bytes of a regular file. The file is opened without following a link and
// without waiting; whatever is not a regular file once opened is refused unread. Throws
// std::filesystem::filesystem_error.
std::string read_regular_file(const std::filesystem::path& path, std::size_t limit);

// The command that runs `command` again when pasted into this platform's shell: a POSIX shell
// line, or PowerShell on Windows (see command_line.hpp).
std::string replay_command(const process::Command& command);

} // namespace hook_chain::platform
