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

// The current process's id.
std::uint64_t current_process_id();

} // namespace hook_chain::platform
