#include "command_line.hpp"
#include "platform.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>
#include <windows.h>
#include <winioctl.h>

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

std::optional<std::filesystem::path> full_device() {
    return std::nullopt;
}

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

namespace {

[[noreturn]] void throw_last(const char* operation, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(
        operation, path, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

// Closes a file handle when it goes out of scope.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    HANDLE get() const noexcept { return handle_; }

private:
    HANDLE handle_;
};

// Opens the entry itself: a reparse point is opened as such, not followed.
HANDLE open_entry(const std::filesystem::path& path, DWORD access, DWORD flags) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
}

// The head of the reparse data of symbolic links and junctions (the system's headers keep it
// among the driver kit's).
struct ReparseHead {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
};

} // namespace

std::vector<DirectoryEntry> list_directory(const std::filesystem::path& directory) {
    std::vector<DirectoryEntry> entries;
    WIN32_FIND_DATAW data;
    const FindHandle find(FindFirstFileW((directory / L"*").c_str(), &data));
    if (find.get() == INVALID_HANDLE_VALUE) {
        throw_last("list directory", directory);
    }
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        DirectoryEntry entry;
        entry.name = name;
        const DWORD attributes = data.dwFileAttributes;
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            entry.kind = EntryKind::link;
        } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            entry.kind = EntryKind::directory;
        } else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
            entry.kind = EntryKind::other;
        } else {
            entry.kind = EntryKind::file;
            entry.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        }
        entries.push_back(std::move(entry));
    } while (FindNextFileW(find.get(), &data));
    if (GetLastError() != ERROR_NO_MORE_FILES) {
        throw_last("list directory", directory);
    }
    return entries;
}

std::filesystem::path link_target(const std::filesystem::path& link) {
    const FileHandle handle(open_entry(link, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS));
    if (handle.get() == INVALID_HANDLE_VALUE) {
        throw_last("open link", link);
    }
    std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD size = 0;
    if (!DeviceIoControl(handle.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &size, nullptr)) {
        throw_last("read link", link);
    }
    ReparseHead head;
    if (size < sizeof head) {
        throw std::filesystem::filesystem_error("read link", link,
                                                std::make_error_code(std::errc::invalid_argument));
    }
    std::memcpy(&head, buffer.data(), sizeof head);
    // A symbolic link's path buffer follows one more field (its flags); a junction's follows
    // the offsets.
    std::size_t names = sizeof head;
    if (head.tag == IO_REPARSE_TAG_SYMLINK) {
        names += sizeof(ULONG);
    } else if (head.tag != IO_REPARSE_TAG_MOUNT_POINT) {
        throw std::filesystem::filesystem_error("read link", link,
                                                std::make_error_code(std::errc::not_supported));
    }
    // The print name is what the user gave; an empty one falls back to the substitute name.
    const bool print = head.print_length != 0;
    const std::size_t offset = names + (print ? head.print_offset : head.substitute_offset);
    const std::size_t length = print ? head.print_length : head.substitute_length;
    if (offset + length > size) {
        throw std::filesystem::filesystem_error("read link", link,
                                                std::make_error_code(std::errc::invalid_argument));
    }
    std::wstring target(length / sizeof(wchar_t), L'\0');
    std::memcpy(target.data(), buffer.data() + offset, target.size() * sizeof(wchar_t));
    return target;
}

std::string read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    const FileHandle handle(open_entry(path, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN));
    if (handle.get() == INVALID_HANDLE_VALUE) {
        throw_last("open", path);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle.get(), &info)) {
        throw_last("query", path);
    }
    const DWORD not_regular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (GetFileType(handle.get()) != FILE_TYPE_DISK || (info.dwFileAttributes & not_regular) != 0) {
        throw std::filesystem::filesystem_error("open", path,
                                                std::make_error_code(std::errc::invalid_argument));
    }
    std::string bytes(limit, '\0');
    std::size_t filled = 0;
    while (filled < limit) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(limit - filled, 1 << 20));
        DWORD got = 0;
        if (!ReadFile(handle.get(), bytes.data() + filled, want, &got, nullptr)) {
            throw_last("read", path);
        }
        if (got == 0) {
            break;
        }
        filled += got;
    }
    bytes.resize(filled);
    return bytes;
}

std::string replay_command(const process::Command& command) {
    return powershell_replay_command(command);
}

} // namespace hook_chain::platform
