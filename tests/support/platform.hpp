// The few operating-system services the fixtures need besides processes. One file per
// platform implements them (platform_posix.cpp, platform_windows.cpp).
#pragma once

#include <cstdint>
#include <filesystem>

namespace hook_chain::platform {

// Creates a new directory with a unique name in the system's temporary directory, private to
// the current user, in one exclusive step (no other thread or process can get the same one).
// Throws std::filesystem::filesystem_error.
std::filesystem::path make_private_temp_directory();

// Removes a tree without following symbolic links or other reparse points (a link is
// removed as a link, its target is untouched). Entries made read-only, or directories made
// unwritable, are made writable first. Returns whether the tree is gone.
bool remove_tree(const std::filesystem::path& path) noexcept;

// The current process's id.
std::uint64_t current_process_id();

} // namespace hook_chain::platform
