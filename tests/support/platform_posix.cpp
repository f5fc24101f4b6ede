#include "command_line.hpp"
#include "platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace hook_chain::platform {

namespace {

// The system's temporary directory as the first of TMPDIR, TMP, TEMP and TEMPDIR that is set
// and not empty names it (as the C++ library reads them), else /tmp; made absolute against
// the current directory, so that a tool that changes its directory still finds what lies in
// it. Unlike temp_directory_path, it does not check that the directory exists: creating a
// directory in it then fails naming the path.
std::filesystem::path temp_directory() {
    const char* value = nullptr;
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            break;
        }
        value = nullptr;
    }
    const std::filesystem::path path = value != nullptr ? value : "/tmp";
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
    std::error_code error;
    const std::filesystem::path device = "/dev/full";
    if (std::filesystem::is_character_file(device, error)) {
        return device;
    }
    return std::nullopt;
}

std::filesystem::path make_private_temp_directory() {
    // mkdtemp creates the directory with mode 0700.
    const std::string pattern = (temp_directory() / "hook_chain-XXXXXX").string();
    std::string path = pattern;
    if (::mkdtemp(path.data()) == nullptr) {
        // Named by the pattern: what mkdtemp left in the name on failure was never created.
        throw std::filesystem::filesystem_error("create temporary directory", pattern,
                                                std::error_code(errno, std::generic_category()));
    }
    return path;
}

bool remove_tree(const std::filesystem::path& path) noexcept {
    namespace fs = std::filesystem;
    // remove_all removes a symbolic link as a link and never descends through one.
    std::error_code error;
    fs::remove_all(path, error);
    if (!error) {
        return true;
    }
    // A directory without write permission blocks removal: give the owner access to
    // everything below, never through a link, and retry.
    const auto options = fs::perm_options::add | fs::perm_options::nofollow;
    fs::permissions(path, fs::perms::owner_all, options, error);
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (!it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, options, ignored);
        }
    }
    fs::remove_all(path, error);
    return !error;
}

std::uint64_t current_process_id() {
    return static_cast<std::uint64_t>(::getpid());
}

namespace {

[[noreturn]] void throw_errno(const char* operation, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(operation, path,
                                            std::error_code(errno, std::generic_category()));
}

EntryKind kind_of(std::filesystem::file_type type) {
    using std::filesystem::file_type;
    switch (type) {
    case file_type::regular:
        return EntryKind::file;
    case file_type::directory:
        return EntryKind::directory;
    case file_type::symlink:
        return EntryKind::link;
    case file_type::fifo:
        return EntryKind::fifo;
    case file_type::socket:
        return EntryKind::socket;
    case file_type::block:
        return EntryKind::block_device;
    case file_type::character:
        return EntryKind::character_device;
    default:
        return EntryKind::other;
    }
}

// Closes a descriptor when it goes out of scope.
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
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

} // namespace

std::vector<DirectoryEntry> list_directory(const std::filesystem::path& directory) {
    namespace fs = std::filesystem;
    std::vector<DirectoryEntry> entries;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; it != end; it.increment(error)) {
        DirectoryEntry entry;
        entry.name = it->path().filename();
        // symlink_status reads the entry itself (lstat), never what a link names.
        const fs::file_status status = it->symlink_status(entry.error);
        if (!entry.error) {
            entry.kind = kind_of(status.type());
            if (entry.kind == EntryKind::file) {
                entry.size = it->file_size(entry.error);
            }
        }
        entries.push_back(std::move(entry));
    }
    if (error) {
        throw fs::filesystem_error("list directory", directory, error);
    }
    return entries;
}

std::filesystem::path link_target(const std::filesystem::path& link) {
    return std::filesystem::read_symlink(link);
}

std::string read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    // O_NOFOLLOW refuses a link; O_NONBLOCK keeps a FIFO or device put in the file's place
    // from holding the open up, and fstat refuses it before anything is read.
    const Descriptor fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw_errno("open", path);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throw_errno("stat", path);
    }
    if (!S_ISREG(info.st_mode)) {
        throw std::filesystem::filesystem_error("open", path,
                                                std::make_error_code(std::errc::invalid_argument));
    }
    std::string bytes(limit, '\0');
    std::size_t filled = 0;
    while (filled < limit) {
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, limit - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw_errno("read", path);
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

std::string replay_command(const process::Command& command) {
    return posix_replay_command(command);
}

} // namespace hook_chain::platform
