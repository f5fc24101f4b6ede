/*
 * Starts a child process with posix_spawn, moves bytes through its standard streams, waits for it
 * and measures the wall time. In run_child the environment and the argument list are built before
 * the clock starts; pipes or /dev/null, the spawn, the poll loop and the waits are all inside the
 * measured time. After the spawn the order is fixed: close the child's pipe ends, exchange data,
 * wait without reaping, stop the deadline thread, and only then reap. spawn_and_wait is the short
 * path, with inherited streams and no deadline.
 */
#include "child_run.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace bench {
namespace {

// The error number is a parameter because posix_spawn returns its error, while the other calls
// here leave theirs in errno.
[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Swapping hands the old descriptor to the expiring source, whose destructor closes it. This
    // is how assigning a newly opened file to a pipe's write end also closes that pipe end.
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Close-on-exec keeps these descriptors out of the child, which gets only the copies made by dup2.
// If the child inherited the write end of its own input, it would never read end of file there.
Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail("pipe2", errno);
    }
    return {Fd(fds[0]), Fd(fds[1])};
}

class Actions {
public:
    Actions() { posix_spawn_file_actions_init(&actions_); }
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;
    ~Actions() { posix_spawn_file_actions_destroy(&actions_); }
    void dup_to(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }
    const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// The child starts with SIGPIPE at its default action and nothing blocked, whatever this
// process has set (the bench programs ignore SIGPIPE).
class Attributes {
public:
    // An empty mask and a default SIGPIPE are set for each child. With own_group, process group 0
    // means "use the child's own pid as the group id", which is what lets Killer pass that pid,
    // negated, to kill.
    explicit Attributes(bool own_group = false) {
        posix_spawnattr_init(&attr_);
        sigset_t none;
        sigemptyset(&none);
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &pipe_only);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (own_group) {
            posix_spawnattr_setpgroup(&attr_, 0);
            flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
        }
        posix_spawnattr_setflags(&attr_, flags);
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() { posix_spawnattr_destroy(&attr_); }
    const posix_spawnattr_t* get() const noexcept { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// The returned pointers borrow from `strings`, which must stay alive and unchanged until the spawn
// has returned. The closing null marks the end of the list for posix_spawn.
std::vector<char*> argv_of(std::vector<std::string>& strings) {
    std::vector<char*> argv;
    for (auto& s : strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Kills the child's process group at its deadline unless told first that the child has exited
// (and is not reaped yet, so the group id is still its own).
class Killer {
public:
    Killer(pid_t group, double after)
        : thread_([this, group, after] {
              std::unique_lock lock(mutex_);
              // wait_for tests done_ before it sleeps, so a destructor that runs before this
              // thread gets here is still noticed. It returns false only when the time is up and
              // done_ is still false.
              if (!cv_.wait_for(lock, std::chrono::duration<double>(after),
                                [this] { return done_; })) {
                  ::kill(-group, SIGKILL);
              }
          }) {}
    Killer(const Killer&) = delete;
    Killer& operator=(const Killer&) = delete;
    ~Killer() {
        {
            // Setting done_ under the mutex keeps the change from falling between the thread's
            // test and its sleep, where the notification would be lost. The join then guarantees
            // that no kill can come after the destructor.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    // Declared last so that the mutex, the condition variable and the flag are already constructed
    // when the thread starts using them.
    std::thread thread_;
};

// Waits until the child has exited, leaving it unreaped.
void wait_unreaped(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1) {
        if (errno != EINTR) {
            fail("waitid", errno);
        }
    }
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) {
            fail("waitpid", errno);
        }
    }
    // A child killed by SIGKILL (9) at its deadline gives 128 + 9 = 137; one that calls exit(3)
    // gives 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Writes the input and drains both outputs in one poll loop.
void exchange(Fd& in, std::string_view input, Fd& out, Fd& err, ChildResult& result) {
    std::size_t written = 0;
    // With nothing to write, the end is closed at once and the child reads end of file straight
    // away.
    if (input.empty()) {
        in.reset();
    }
    char buffer[65536];
    // The loop ends when all three ends are closed, not when the child exits. An end that was
    // already invalid on entry, such as the reader of a redirected standard output, is never
    // polled.
    while (in.valid() || out.valid() || err.valid()) {
        pollfd fds[3];
        nfds_t count = 0;
        for (Fd* fd : {&in, &out, &err}) {
            if (fd->valid()) {
                fds[count++] = {fd->get(), static_cast<short>(fd == &in ? POLLOUT : POLLIN), 0};
            }
        }
        if (::poll(fds, count, -1) == -1) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll", errno);
        }
        for (nfds_t i = 0; i < count; ++i) {
            // A hang-up or an error also sets revents, without being asked for. The read or write
            // below then meets the end of file or the failure and closes that end.
            if (fds[i].revents == 0) {
                continue;
            }
            if (in.valid() && fds[i].fd == in.get()) {
                ssize_t n = ::write(in.get(), input.data() + written, input.size() - written);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                }
                if (n < 0 || written == input.size()) {
                    in.reset();
                }
                continue;
            }
            Fd& source = fds[i].fd == out.get() ? out : err;
            std::string& sink = &source == &out ? result.out : result.err;
            ssize_t n = ::read(source.get(), buffer, sizeof buffer);
            // Data is appended as it comes. Zero means that no writer is left, and an interrupted
            // read keeps the end open for the next round.
            if (n > 0) {
                sink.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                source.reset();
            }
        }
    }
}

} // namespace

// The clock's starting point is arbitrary, so only differences between two calls mean anything.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ChildEnvironment::ChildEnvironment(const ChildCommand& command) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        bool dropped = false;
        // Inherited entries named in either list are skipped, and those of `env` are appended
        // afterwards. With A=1 inherited and A set to 2, the child gets only A=2; a name in both
        // lists is therefore set, not removed.
        for (const auto& var : command.env) {
            dropped = dropped || var.first == name;
        }
        for (const auto& var : command.unset_env) {
            dropped = dropped || var.first == name;
        }
        if (!dropped) {
            strings_.emplace_back(text);
        }
    }
    for (const auto& [name, value] : command.env) {
        strings_.push_back(name + "=" + value);
    }
    // Pointers are taken only once the last string is in place, since growth of the vector may
    // move the strings and their characters.
    for (auto& s : strings_) {
        pointers_.push_back(s.data());
    }
    pointers_.push_back(nullptr);
}

ChildResult run_child(const ChildCommand& command) {
    ChildEnvironment environment(command);
    std::vector<std::string> strings{command.program};
    strings.insert(strings.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv = argv_of(strings);

    ChildResult result;
    const double start = now_seconds();
    Actions actions;
    Attributes attributes(command.kill_after > 0);
    Pipe in;
    Pipe out;
    Pipe err;
    Fd null;
    if (command.capture) {
        in = make_pipe();
        out = make_pipe();
        err = make_pipe();
        actions.dup_to(in.read.get(), 0);
        if (!command.stdout_path.empty()) {
            out.read.reset();
            // The assignment closes the write end of the unused pipe, leaving the file as the
            // child's standard output.
            out.write = Fd(::open(command.stdout_path.c_str(), O_WRONLY | O_CLOEXEC));
            if (!out.write.valid()) {
                fail("open " + command.stdout_path, errno);
            }
        } else if (command.stdout_gone) {
            // With no reader left, the child's first write to standard output raises SIGPIPE,
            // which Attributes has put back to its default. A child that leaves it so ends with
            // exit code 128 + 13 = 141.
            out.read.reset();
        }
        actions.dup_to(out.write.get(), 1);
        actions.dup_to(err.write.get(), 2);
    } else {
        null = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        for (int target : {0, 1, 2}) {
            actions.dup_to(null.get(), target);
        }
    }
    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, command.program.c_str(), actions.get(), attributes.get(),
                               argv.data(), environment.get());
        rc != 0) {
        fail("posix_spawn " + command.program, rc);
    }
    {
        // This scope ends before wait_exit, so the killer is gone before the pid is released for
        // reuse. It also covers the exchange: a process of the group that holds an output open is
        // killed at the deadline too.
        std::optional<Killer> killer;
        if (command.kill_after > 0) {
            killer.emplace(pid, command.kill_after);
        }
        if (command.capture) {
            // The child has its own copies by now. While this process held a write end, the
            // matching reader would never see end of file and the exchange would not finish.
            in.read.reset();
            out.write.reset();
            err.write.reset();
            exchange(in.write, command.input, out.read, err.read, result);
        }
        wait_unreaped(pid);
    }
    result.exit_code = wait_exit(pid);
    result.seconds = now_seconds() - start;
    return result;
}

double spawn_and_wait(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> strings{program};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv = argv_of(strings);
    Attributes attributes;
    const double start = now_seconds();
    pid_t pid = -1;
    if (int rc =
            ::posix_spawn(&pid, program.c_str(), nullptr, attributes.get(), argv.data(), environ);
        rc != 0) {
        fail("posix_spawn " + program, rc);
    }
    // The exit code is dropped: a child that fails is timed like one that succeeds.
    wait_exit(pid);
    return now_seconds() - start;
}

} // namespace bench
