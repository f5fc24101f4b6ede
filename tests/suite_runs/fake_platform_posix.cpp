#include "suite_runs/fake_platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace fake_zav::platform {

void set_binary_stdio() {}

void ignore_broken_pipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

std::string inherited_descriptors() {
    std::string found;
    auto note = [&found](int fd) {
        found += found.empty() ? "" : " ";
        found += std::to_string(fd);
    };
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            const int fd = std::stoi(name);
            if (fd > 2 && fd != own) {
                note(fd);
            }
        }
        ::closedir(dir);
        return found;
    }
    // Without /proc, ask each low descriptor whether it is open.
    for (int fd = 3; fd < 256; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
            note(fd);
        }
    }
    return found;
}

void kill_self() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(1); // not reached
}

void crash() {
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    ::_exit(1); // not reached
}

void close_stdin_unread() {
    // dup2 closes the pipe's read end; /dev/null keeps descriptor 0 from being reused.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    } else {
        ::close(STDIN_FILENO);
    }
}

std::uint64_t start_pipe_holder(const std::filesystem::path&, std::chrono::milliseconds hold,
                                const std::filesystem::path& marker, Holder where) {
    // An escaped holder is out of the group before this returns, as a daemon that `setsid ... &`
    // started is before the script goes on: a group ended right after would otherwise take a
    // holder that has not yet called setsid with it. It says so by closing its end of the pipe.
    int escaped[2] = {-1, -1};
    if (where == Holder::escaped && ::pipe2(escaped, O_CLOEXEC) != 0) {
        return 0;
    }
    const pid_t holder = ::fork();
    if (holder == 0) {
        if (where == Holder::escaped) {
            ::close(escaped[0]);
            ::setsid();
            ::close(escaped[1]);
        }
        hold_pipes_then_mark(hold, marker);
        ::_exit(0);
    }
    if (where == Holder::escaped) {
        ::close(escaped[1]);
        char byte = 0;
        while (holder > 0 && ::read(escaped[0], &byte, 1) == -1 && errno == EINTR) {
        }
        ::close(escaped[0]);
    }
    return holder > 0 ? static_cast<std::uint64_t>(holder) : 0;
}

void append_whole(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("open " + path.string() + ": " + std::strerror(errno));
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int error = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("append to " + path.string() + ": " +
                                 (written < 0 ? std::strerror(error) : "a short write"));
    }
}

std::uint64_t current_process_id() {
    return static_cast<std::uint64_t>(::getpid());
}

std::chrono::milliseconds slow_start_allowance() {
    return std::chrono::milliseconds(0);
}

FileLock::FileLock(const std::filesystem::path& path)
    : handle_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (handle_ < 0) {
        throw std::runtime_error("open " + path.string() + ": " + std::strerror(errno));
    }
    while (::flock(static_cast<int>(handle_), LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            ::close(static_cast<int>(handle_));
            throw std::runtime_error("lock " + path.string() + ": " + std::strerror(error));
        }
    }
}

FileLock::~FileLock() {
    ::close(static_cast<int>(handle_));
}

} // namespace fake_zav::platform
