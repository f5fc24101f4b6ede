#include "platform.hpp"

#include <random>
#include <string>
#include <system_error>
#include <windows.h>

namespace hook_chain::platform {

std::filesystem::path make_private_temp_directory() {
    // CreateDirectoryW fails when the name exists, so a new name is taken exclusively. The
    // directory inherits the ACL of the user's temporary directory, which is private to them.
    const std::filesystem::path parent = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^
                           GetCurrentProcessId());
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t name[32];
        swprintf(name, 32, L"hook_chain-%016llx", static_cast<unsigned long long>(random()));
        const std::filesystem::path candidate = parent / name;
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            return candidate;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            throw std::filesystem::filesystem_error(
                "create temporary directory", candidate,
                std::error_code(static_cast<int>(GetLastError()), std::system_category()));
        }
    }
    throw std::filesystem::filesystem_error("create temporary directory", parent,
                                            std::make_error_code(std::errc::file_exists));
}

std::uint64_t current_process_id() {
    return GetCurrentProcessId();
}

} // namespace hook_chain::platform
