#include "directory.hpp"
#include "directory_names.hpp"
#include "utf8_path.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zav {

namespace fs = std::filesystem;

namespace {

std::string reason(int error) {
    return std::generic_category().message(error);
}

[[noreturn]] void fail(std::string_view what, const fs::path& file, int error) {
    std::string text(what);
    text += ' ';
    text += path_to_utf8(file);
    if (error != 0) {
        text += ": ";
        text += reason(error);
    }
    throw std::runtime_error(text);
}

int descriptor(std::intptr_t handle) {
    return static_cast<int>(handle);
}

// Closes a descriptor on destruction.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

EntryKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) {
        return EntryKind::file;
    }
    if (S_ISDIR(mode)) {
        return EntryKind::directory;
    }
    if (S_ISLNK(mode)) {
        return EntryKind::link;
    }
    return EntryKind::other;
}

} // namespace

Directory::Directory(fs::path path) : path_(std::move(path)), handle_(-1) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat status {};
        if (::lstat(path_.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            refuse_link(path_);
        }
        fail("cannot open the directory", path_, error);
    }
    handle_ = fd;
}

Directory::Directory(Directory&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

Directory::~Directory() {
    if (handle_ >= 0) {
        ::close(descriptor(handle_));
    }
}

EntryKind Directory::kind(std::string_view name) const {
    struct stat status {};
    if (::fstatat(descriptor(handle_), std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) !=
        0) {
        return EntryKind::missing;
    }
    return kind_of(status.st_mode);
}

void Directory::touch(std::string_view name) const {
    const std::string entry(name);
    // O_NONBLOCK: a FIFO planted at the name must not hang the hook.
    const Descriptor fd(::openat(descriptor(handle_), entry.c_str(),
                                 O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ELOOP && kind(name) == EntryKind::link) {
            refuse_link(path_ / entry);
        }
        fail("cannot create", path_ / entry, error);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        fail("cannot check", path_ / entry, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        fail("cannot create", path_ / entry, EEXIST);
    }
}

void Directory::remove(std::string_view name) const {
    const std::string entry(name);
    if (::unlinkat(descriptor(handle_), entry.c_str(), 0) != 0 && errno != ENOENT) {
        fail("cannot remove", path_ / entry, errno);
    }
}

std::optional<std::string> Directory::read(std::string_view name) const {
    const Descriptor fd(::openat(descriptor(handle_), std::string(name).c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got == 0) {
            return content;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

void Directory::remove_stale_temporaries(std::string_view name) const {
    // A descriptor of its own for the listing: closedir closes it, not the directory's.
    const int listed = ::openat(descriptor(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) {
        fail("cannot list", path_, errno);
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listed), &::closedir);
    if (!entries) {
        const int error = errno;
        ::close(listed);
        fail("cannot list", path_, error);
    }
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(entries.get())) {
        if (is_temporary_name(entry->d_name, name)) {
            stale.emplace_back(entry->d_name);
        }
    }
    for (const std::string& entry : stale) {
        remove(entry);
    }
}

void Directory::replace(std::string_view name, std::string_view content) const {
    const int dir = descriptor(handle_);
    const std::string temporary = temporary_name(name);
    const fs::path shown = path_ / temporary;
    Descriptor fd(::openat(dir, temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        fail("cannot create", shown, errno);
    }
    // Removes the temporary file unless it was renamed into place.
    struct Cleanup {
        int dir;
        const std::string& name;
        bool armed = true;
        ~Cleanup() {
            if (armed) {
                ::unlinkat(dir, name.c_str(), 0);
            }
        }
    } cleanup{dir, temporary};

    for (std::size_t done = 0; done < content.size();) {
        const ssize_t wrote = ::write(fd.get(), content.data() + done, content.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write", shown, errno);
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (::close(fd.release()) != 0) {
        fail("cannot write", shown, errno);
    }
    if (::renameat(dir, temporary.c_str(), dir, std::string(name).c_str()) != 0) {
        fail("cannot replace", path_ / std::string(name), errno);
    }
    cleanup.armed = false;
}

fs::path Directory::database_path(std::string_view name) const {
    // SQLite opens by name. With SQLITE_OPEN_NOFOLLOW it refuses a link anywhere in that name,
    // so the name it gets is the directory's link-free path, checked to be this very directory.
    check_database_names(name);
    std::error_code ec;
    const fs::path resolved = fs::canonical(path_, ec);
    if (ec) {
        fail("cannot resolve", path_, ec.value());
    }
    struct stat opened {};
    struct stat named {};
    if (::fstat(descriptor(handle_), &opened) != 0 || ::stat(resolved.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        refuse_link(path_);
    }
    return resolved / std::string(name);
}

int database_open_flags() {
    return SQLITE_OPEN_NOFOLLOW;
}

DirectoryLock Directory::lock(std::chrono::milliseconds patience,
                              const std::function<bool()>& progressed) const {
    // flock on the directory's own descriptor: no lock file beside the data, and the system
    // drops the lock of a process that is killed. Waits in short steps, so that a holder that
    // hangs costs a bounded wait.
    auto deadline = std::chrono::steady_clock::now() + patience;
    const int fd = descriptor(handle_);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return DirectoryLock(handle_);
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            fail("cannot lock", path_, errno);
        }
        if (const auto now = std::chrono::steady_clock::now(); now >= deadline) {
            if (!progressed || !progressed()) {
                fail("cannot lock", path_, ETIMEDOUT);
            }
            deadline = now + patience;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

DirectoryLock::~DirectoryLock() {
    if (handle_ >= 0) {
        ::flock(descriptor(handle_), LOCK_UN);
    }
}

} // namespace zav
