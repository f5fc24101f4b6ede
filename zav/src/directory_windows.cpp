#define WIN32_LEAN_AND_MEAN
#define NOMINMAX

#include "directory.hpp"
#include "directory_names.hpp"
#include "utf8_path.hpp"

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include <windows.h>

namespace zav {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string_view what, const fs::path& file, DWORD error) {
    std::string text(what);
    text += ' ';
    text += path_to_utf8(file);
    if (error != 0) {
        text += ": ";
        text += std::system_category().message(static_cast<int>(error));
    }
    throw std::runtime_error(text);
}

HANDLE handle_of(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// Closes a handle on destruction.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) {
            CloseHandle(handle_);
        }
    }
    [[nodiscard]] bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
    [[nodiscard]] HANDLE get() const noexcept { return handle_; }
    HANDLE release() noexcept { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

private:
    HANDLE handle_;
};

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The attributes of an open handle; 0 when they cannot be read.
DWORD attributes_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info) == 0) {
        return 0;
    }
    return info.dwFileAttributes;
}

bool is_link(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool is_directory(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The path of the open `handle` as the file system stores it.
std::wstring final_path_of(HANDLE handle, std::string_view what, const fs::path& shown) {
    std::wstring final_path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = GetFinalPathNameByHandleW(
            handle, final_path.data(), static_cast<DWORD>(final_path.size()), FILE_NAME_NORMALIZED);
        if (size == 0) {
            fail(what, shown, GetLastError());
        }
        if (size < final_path.size()) {
            final_path.resize(size);
            return final_path;
        }
        final_path.resize(size + 1);
    }
}

// Windows finds a name in any case, and by its short 8.3 form: a directory opened by another
// spelling than the stored one would let two names (two agents) reach one directory's files.
void refuse_other_spelling(HANDLE handle, const fs::path& path) {
    const std::wstring given = path.filename().wstring();
    if (given.empty()) {
        return; // a path that ends in a separator names no component of its own
    }
    const std::wstring final_path = final_path_of(handle, "cannot open the directory", path);
    const std::wstring stored = final_path.substr(final_path.find_last_of(L"\\/") + 1);
    if (stored != given) {
        throw std::runtime_error(
            "refusing " + path_to_utf8(path) + ": the directory is stored as \"" +
            path_to_utf8(fs::path(stored)) + "\", and zav opens names only as they are stored");
    }
}

} // namespace

Directory::Directory(fs::path path) : path_(std::move(path)), handle_(0) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link as itself, so that its attributes tell it; the
    // missing FILE_SHARE_DELETE keeps the directory from being renamed away while it is open.
    Handle dir(CreateFileW(path_.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!dir.valid()) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(path_.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && is_link(attributes)) {
            refuse_link(path_);
        }
        fail("cannot open the directory", path_, error);
    }
    const DWORD attributes = attributes_of(dir.get());
    if (is_link(attributes)) {
        refuse_link(path_);
    }
    if (!is_directory(attributes)) {
        fail("cannot open the directory", path_, ERROR_DIRECTORY);
    }
    refuse_other_spelling(dir.get(), path_);
    handle_ = reinterpret_cast<std::intptr_t>(dir.release());
}

Directory::Directory(Directory&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, 0)) {}

Directory::~Directory() {
    if (handle_ != 0) {
        CloseHandle(handle_of(handle_));
    }
}

EntryKind Directory::kind(std::string_view name) const {
    const DWORD attributes = GetFileAttributesW((path_ / path_from_utf8(name)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return EntryKind::missing;
    }
    if (is_link(attributes)) {
        return EntryKind::link;
    }
    if (is_directory(attributes)) {
        return EntryKind::directory;
    }
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        return EntryKind::other;
    }
    return EntryKind::file;
}

void Directory::touch(std::string_view name) const {
    const fs::path file = path_ / path_from_utf8(name);
    const Handle opened(CreateFileW(file.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT |
                                        FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr));
    if (!opened.valid()) {
        const DWORD error = GetLastError();
        if (kind(name) == EntryKind::link) {
            refuse_link(file);
        }
        fail("cannot create", file, error);
    }
    const DWORD attributes = attributes_of(opened.get());
    if (is_link(attributes)) {
        refuse_link(file);
    }
    if (attributes == 0 || is_directory(attributes)) {
        fail("cannot create", file, ERROR_FILE_EXISTS);
    }
}

void Directory::remove(std::string_view name) const {
    const fs::path file = path_ / path_from_utf8(name);
    if (DeleteFileW(file.c_str()) != 0) {
        return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        return;
    }
    // A link to a directory is removed as a directory: the link goes, its target stays.
    if (kind(name) == EntryKind::link && RemoveDirectoryW(file.c_str()) != 0) {
        return;
    }
    fail("cannot remove", file, error);
}

std::optional<std::string> Directory::read(std::string_view name) const {
    const fs::path file = path_ / path_from_utf8(name);
    const Handle opened(CreateFileW(file.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!opened.valid()) {
        return std::nullopt;
    }
    const DWORD attributes = attributes_of(opened.get());
    if (attributes == 0 || is_link(attributes) || is_directory(attributes)) {
        return std::nullopt;
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        DWORD got = 0;
        if (ReadFile(opened.get(), buffer, sizeof buffer, &got, nullptr) == 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return content;
        }
        content.append(buffer, got);
    }
}

void Directory::remove_stale_temporaries(std::string_view name) const {
    const fs::path pattern = path_ / path_from_utf8(std::string(name) + ".*.tmp");
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            return;
        }
        fail("cannot list", path_, error);
    }
    struct SearchEnd {
        void operator()(HANDLE opened) const { FindClose(opened); }
    };
    const std::unique_ptr<void, SearchEnd> searching(search);
    std::vector<std::string> stale;
    do {
        const std::string entry = path_to_utf8(fs::path(found.cFileName));
        if (is_temporary_name(entry, name)) {
            stale.push_back(entry);
        }
    } while (FindNextFileW(search, &found) != 0);
    for (const std::string& entry : stale) {
        remove(entry);
    }
}

void Directory::replace(std::string_view name, std::string_view content) const {
    const fs::path file = path_ / path_from_utf8(name);
    const fs::path temporary = path_ / path_from_utf8(temporary_name(name));
    Handle opened(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!opened.valid()) {
        fail("cannot create", temporary, GetLastError());
    }
    // Removes the temporary file unless it was renamed into place.
    struct Cleanup {
        const fs::path& file;
        bool armed = true;
        ~Cleanup() {
            if (armed) {
                DeleteFileW(file.c_str());
            }
        }
    } cleanup{temporary};

    for (std::size_t done = 0; done < content.size();) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1U << 20U));
        DWORD wrote = 0;
        if (WriteFile(opened.get(), content.data() + done, chunk, &wrote, nullptr) == 0) {
            fail("cannot write", temporary, GetLastError());
        }
        done += wrote;
    }
    if (CloseHandle(opened.release()) == 0) {
        fail("cannot write", temporary, GetLastError());
    }
    // A reader that opened the old file without FILE_SHARE_DELETE blocks the replacement for
    // as long as it reads: wait for it in short steps, a second at most.
    for (int tries = 0;; ++tries) {
        if (MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) {
            cleanup.armed = false;
            return;
        }
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || tries >= 1000) {
            fail("cannot replace", file, error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

fs::path Directory::database_path(std::string_view name) const {
    // SQLite opens files by name and follows links on Windows; the names it will open here are
    // checked instead. The directory itself is open without FILE_SHARE_DELETE and cannot be
    // swapped for a link meanwhile.
    check_database_names(name);
    return path_ / path_from_utf8(name);
}

int database_open_flags() {
    return 0;
}

DirectoryLock Directory::lock(std::chrono::milliseconds patience,
                              const std::function<bool()>& progressed) const {
    // A named mutex per directory, named after the directory's final path: no lock file beside
    // the data, and a holder that is killed leaves the mutex abandoned, which the next taker
    // simply owns.
    const std::wstring final_path = final_path_of(handle_of(handle_), "cannot lock", path_);
    std::uint64_t hash = 14695981039346656037ULL; // FNV-1a over the case-folded path
    for (const wchar_t c : final_path) {
        hash = (hash ^ static_cast<std::uint64_t>(std::towlower(static_cast<wint_t>(c)))) *
               1099511628211ULL;
    }
    std::wstring name = L"Local\\zav-directory-lock-";
    for (int shift = 60; shift >= 0; shift -= 4) {
        name += L"0123456789abcdef"[(hash >> static_cast<unsigned>(shift)) & 0xfU];
    }
    Handle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
    if (mutex.get() == nullptr) {
        mutex.release();
        fail("cannot lock", path_, GetLastError());
    }
    DWORD waited = WaitForSingleObject(mutex.get(), static_cast<DWORD>(patience.count()));
    while (waited == WAIT_TIMEOUT) {
        if (!progressed || !progressed()) {
            fail("cannot lock", path_, ERROR_TIMEOUT);
        }
        waited = WaitForSingleObject(mutex.get(), static_cast<DWORD>(patience.count()));
    }
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        fail("cannot lock", path_, GetLastError());
    }
    return DirectoryLock(reinterpret_cast<std::intptr_t>(mutex.release()));
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)) {}

DirectoryLock::~DirectoryLock() {
    if (handle_ != 0) {
        ReleaseMutex(handle_of(handle_));
        CloseHandle(handle_of(handle_));
    }
}

} // namespace zav
