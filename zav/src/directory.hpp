// A directory that zav writes in, opened so that no link is ever followed: not at the directory's
// own name, and not at any name inside it. directory_posix.cpp and directory_windows.cpp hold
// the two implementations; CMake builds the one for the target.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zav {

// A link (symbolic link, junction or other reparse point) where zav was to write.
class LinkRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a name in a directory is, the name itself and not what a link points to.
enum class EntryKind { missing, file, directory, link, other };

class DirectoryLock;

class Directory {
public:
    // Opens the directory `path`. Throws LinkRefused when `path` itself is a link (links among
    // its parent directories are the user's own layout and are followed), std::runtime_error
    // when it cannot be opened or is no directory, and, where the system finds names in any
    // case or by a short form (Windows), when its last component is not spelled as stored.
    explicit Directory(std::filesystem::path path);
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&&) = delete;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

    // What `name` is in this directory; `missing` also when its metadata cannot be read.
    [[nodiscard]] EntryKind kind(std::string_view name) const;

    // Creates `name` as an empty file, or leaves it as it is when it is a file already. Throws
    // LinkRefused for a link, std::runtime_error when it cannot be made or is no file.
    void touch(std::string_view name) const;

    // Removes `name` when it is there (a link is removed itself, its target is untouched).
    // Throws std::runtime_error when it is there and stays.
    void remove(std::string_view name) const;

    // The whole content of the file `name`; nullopt when it is missing, is no file, is a link
    // or cannot be read.
    [[nodiscard]] std::optional<std::string> read(std::string_view name) const;

    // Removes the temporary files that replace(`name`) left behind when it was killed. Call it
    // only under the lock that orders the writers of `name`: a temporary file being written
    // by another writer would go too. Throws std::runtime_error when one stays.
    void remove_stale_temporaries(std::string_view name) const;

    // Replaces `name` with `content` in one step: a fresh temporary file in this directory,
    // renamed over `name` (a link at `name` is replaced, never written through). Readers see
    // the old content or the new, never a part. Throws std::runtime_error; the temporary file
    // is removed on failure.
    void replace(std::string_view name, std::string_view content) const;

    // The path under which a database library, which opens files by name, should open `name`:
    // one through which it cannot reach a link in this directory or at the directory's own
    // name, given the open flags of `database_open_flags`. Throws LinkRefused when `name` or
    // the journal, write-ahead log or shared-memory file beside it ("-journal", "-wal",
    // "-shm") is a link, std::runtime_error when one of them is there and is no regular file
    // (a FIFO would block SQLite's open for good).
    [[nodiscard]] std::filesystem::path database_path(std::string_view name) const;

    // Takes this directory's exclusive lock, held until the DirectoryLock goes, waiting for
    // another holder for at most `patience`; each time that runs out, `progressed` (when
    // given) is asked whether the holders have got on since, and a yes grants another
    // `patience`. Throws std::runtime_error when the wait runs out or the lock cannot be
    // taken. Only zav takes it: it orders zav's own writers of a file here.
    [[nodiscard]] DirectoryLock lock(std::chrono::milliseconds patience,
                                     const std::function<bool()>& progressed = {}) const;

private:
    friend class DirectoryLock;
    // The checks of database_path on the names SQLite opens.
    void check_database_names(std::string_view name) const;
    std::filesystem::path path_;
    std::intptr_t handle_; // the platform's descriptor or handle of the open directory
};

// SQLite open flags that refuse a link anywhere in a database path (0 where SQLite offers no
// such flag and database_path's own checks are the guard).
int database_open_flags();

// An exclusive lock on a Directory; released on destruction (and by the system when the
// process ends).
class DirectoryLock {
public:
    DirectoryLock(DirectoryLock&& other) noexcept;
    DirectoryLock& operator=(DirectoryLock&&) = delete;
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock();

private:
    friend class Directory;
    explicit DirectoryLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;
};

} // namespace zav
