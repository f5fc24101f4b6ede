#include "platform.hpp"

#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <windows.h>

namespace hook_chain::platform {

namespace {

// The system's temporary directory as GetTempPathW names it (from TMP, TEMP or USERPROFILE),
// made absolute against the current directory, so that a tool that changes its directory still
// finds what lies in it. Unlike temp_directory_path, it does not check that the directory
// exists: creating a directory in it then fails naming the path.
std::filesystem::path temp_directory() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
    if (length == 0 || length >= std::size(buffer)) {
        const DWORD error = length == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW;
        throw std::filesystem::filesystem_error(
            "find the temporary directory", std::filesystem::path(),
            std::error_code(static_cast<int>(error), std::system_category()));
    }
    const std::filesystem::path path(std::wstring(buffer, length));
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        throw std::filesystem::filesystem_error("make the temporary directory absolute", path,
                                                error);
    }
    return absolute;
}

} // namespace

std::filesystem::path make_private_temp_directory() {
    // CreateDirectoryW fails when the name exists, so a new name is taken exclusively. The
    // directory inherits the ACL of the user's temporary directory, which is private to them.
    const std::filesystem::path parent = temp_directory();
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

namespace {

class FindHandle {
public:
    explicit FindHandle(HANDLE handle) : handle_(handle) {}
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    ~FindHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            FindClose(handle_);
        }
    }
    HANDLE get() const noexcept { return handle_; }

private:
    HANDLE handle_;
};

// Removes one entry and, for a real directory, everything in it. A directory that is a
// reparse point (a symbolic link or junction) is removed as a link: its target is not
// entered. Read-only attributes are cleared first.
bool remove_entry(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return DeleteFileW(path.c_str()) != 0;
    }
    bool all_removed = true;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        WIN32_FIND_DATAW data;
        const FindHandle find(FindFirstFileW((path + L"\\*").c_str(), &data));
        if (find.get() != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = data.cFileName;
                if (name != L"." && name != L"..") {
                    all_removed = remove_entry(path + L"\\" + name) && all_removed;
                }
            } while (FindNextFileW(find.get(), &data));
        }
    }
    return RemoveDirectoryW(path.c_str()) != 0 && all_removed;
}

} // namespace

bool remove_tree(const std::filesystem::path& path) noexcept {
    try {
        return remove_entry(path.wstring());
    } catch (...) {
        return false;
    }
}

std::uint64_t current_process_id() {
    return GetCurrentProcessId();
}

} // namespace hook_chain::platform
