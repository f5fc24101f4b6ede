// POSIX process layer: posix_spawn into a process group of the child's own with all three
// streams piped, one poll loop that feeds standard input and drains both outputs, and a wait
// without a time limit that lets the observer go before the child is reaped.
#include "process/command_line.hpp"
#include "process/hold_notice.hpp"
#include "process/output_bound.hpp"
#include "process/process.hpp"
#include "process/watch.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace hook_chain::process {
namespace {

[[noreturn]] void fail(Stage stage, int error, std::string operation) {
    throw ProcessError(stage, std::error_code(error, std::generic_category()),
                       std::move(operation));
}

// One owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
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
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Both ends close-on-exec, so no child started on another thread can inherit them; `flags`
// adds to that (O_NONBLOCK for both ends).
Pipe make_pipe(int flags = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | flags) != 0) {
        fail(Stage::start, errno, "pipe2");
    }
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class FileActions {
public:
    FileActions() {
        if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0) {
            fail(Stage::start, rc, "posix_spawn_file_actions_init");
        }
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }

    void dup_to(int from, int to) {
        if (int rc = posix_spawn_file_actions_adddup2(&actions_, from, to); rc != 0) {
            fail(Stage::start, rc, "posix_spawn_file_actions_adddup2");
        }
    }
    // Descriptors that other threads open without close-on-exec must not reach the child.
    void close_from(int lowest) {
        if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, lowest); rc != 0) {
            fail(Stage::start, rc, "posix_spawn_file_actions_addclosefrom_np");
        }
    }
    const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// The file actions of a child whose standard streams are `input`, `output` and `error`, with
// nothing else open. The C library checks every descriptor of them against the process's limit,
// a system call each, and a thread's runs mostly get the same descriptors again (the lowest
// free ones), so each thread keeps the actions it built last and builds new ones only for
// other descriptors. They hold descriptor numbers only, nothing of a run.
const posix_spawn_file_actions_t* standard_streams(int input, int output, int error) {
    struct Built {
        std::optional<FileActions> actions;
        int streams[3] = {-1, -1, -1};
    };
    thread_local Built built;
    const int streams[3] = {input, output, error};
    if (!built.actions || !std::equal(std::begin(streams), std::end(streams), built.streams)) {
        std::fill(std::begin(built.streams), std::end(built.streams), -1);
        built.actions.emplace();
        for (int to = 0; to < 3; ++to) {
            built.actions->dup_to(streams[to], to);
        }
        built.actions->close_from(3);
        std::copy(std::begin(streams), std::end(streams), built.streams);
    }
    return built.actions->get();
}

// What tells a thread's runs that they were ended (see RunningProcess::end): a non-blocking
// pipe that each thread keeps for all its runs, and whether a byte was written to it since it
// was last emptied. Its bytes can only come from the run under way, since end() may be called
// only while the observer of a run allows it, which ends before the run returns; so a run
// finds the pipe empty unless the last one was ended, and empties it only then.
struct WakePipe {
    Pipe pipe = make_pipe(O_NONBLOCK);
    std::atomic<bool> written{false};
};

WakePipe& wake_pipe() {
    thread_local WakePipe wake;
    if (wake.written.exchange(false)) {
        char bytes[64];
        while (::read(wake.pipe.read.get(), bytes, sizeof bytes) > 0) {
        }
    }
    return wake;
}

class SpawnAttributes {
public:
    SpawnAttributes() {
        if (int rc = posix_spawnattr_init(&attr_); rc != 0) {
            fail(Stage::start, rc, "posix_spawnattr_init");
        }
        // The child starts with an empty signal mask and the signals that end a program at
        // their default actions, whatever the suite ignores (SIGPIPE) or the calling thread
        // has blocked; and in a new process group whose id is its process id, so that it can
        // be ended together with everything it starts.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&defaults, signal);
        }
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        if (int rc = posix_spawnattr_setpgroup(&attr_, 0); rc != 0) {
            fail(Stage::start, rc, "posix_spawnattr_setpgroup");
        }
        auto flags = static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETPGROUP);
        if (int rc = posix_spawnattr_setflags(&attr_, flags); rc != 0) {
            fail(Stage::start, rc, "posix_spawnattr_setflags");
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }

    const posix_spawnattr_t* get() const noexcept { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// The child's environment: the inherited one with every overridden name removed, then the
// overrides in their order. Built as an array of its own that points at the inherited entries
// (they are not copied) and at copies of the overrides; the process environment is only read.
class Environment {
public:
    explicit Environment(const std::vector<EnvVar>& overrides) {
        std::size_t inherited = 0;
        while (environ != nullptr && environ[inherited] != nullptr) {
            ++inherited;
        }
        pointers_.reserve(inherited + overrides.size() + 1);
        for (std::size_t i = 0; i < inherited; ++i) {
            if (!overridden(environ[i], overrides)) {
                pointers_.push_back(environ[i]);
            }
        }
        overrides_.reserve(overrides.size());
        for (const auto& var : overrides) {
            std::string& entry = overrides_.emplace_back();
            entry.reserve(var.name.size() + 1 + var.value.size());
            entry += var.name;
            entry += '=';
            entry += var.value;
            pointers_.push_back(entry.data());
        }
        pointers_.push_back(nullptr);
    }
    char* const* get() noexcept { return pointers_.data(); }

private:
    // Whether the inherited `entry` (NAME=VALUE, or a bare NAME) sets a name of `overrides`.
    static bool overridden(const char* entry, const std::vector<EnvVar>& overrides) {
        for (const auto& var : overrides) {
            // Stops at the first byte that differs, most often the first.
            std::size_t at = 0;
            while (at < var.name.size() && entry[at] == var.name[at]) {
                ++at;
            }
            if (at == var.name.size() && (entry[at] == '=' || entry[at] == '\0')) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> overrides_;
    std::vector<char*> pointers_;
};

// Blocks SIGPIPE on the calling thread for the lifetime of the guard, so that writing to a
// pipe whose reader has gone yields EPIPE instead of killing the process. A SIGPIPE raised
// meanwhile is consumed before the mask is restored. Only this thread's mask changes.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    ~SigpipeGuard() {
        if (raised_ && !was_pending_) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_only, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    void note_raised() noexcept { raised_ = true; }

private:
    sigset_t previous_;
    bool was_pending_ = false;
    bool raised_ = false;
};

std::string signal_name(int signal_number) {
    static constexpr std::pair<int, std::string_view> names[] = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
        {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"},
        {SIGXFSZ, "SIGXFSZ"}, {SIGSYS, "SIGSYS"},
    };
    for (const auto& [number, name] : names) {
        if (number == signal_number) {
            return std::string(name);
        }
    }
    return "signal " + std::to_string(signal_number);
}

// Waits for the child to exit and records its exit code and, when a signal ended it, the
// signal; with `then_reap` false it leaves the child unreaped: until reap() its process id, and
// so its process group id, stay taken.
void wait_for_exit(pid_t pid, Outcome& outcome, bool then_reap = false) {
    siginfo_t info{};
    const int flags = then_reap ? WEXITED : WEXITED | WNOWAIT;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == -1) {
        if (errno != EINTR) {
            fail(Stage::wait, errno, "waitid");
        }
    }
    if (info.si_code == CLD_EXITED) {
        outcome.exit_code = info.si_status;
        return;
    }
    // CLD_KILLED or CLD_DUMPED: si_status is the signal's number.
    outcome.exit_code = 128 + info.si_status;
    outcome.ended_by = signal_name(info.si_status);
}

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) == -1) {
        if (errno != EINTR) {
            fail(Stage::wait, errno, "waitpid");
        }
    }
}

void end_group(pid_t group) noexcept {
    ::kill(-group, SIGKILL);
}

// A larger pipe for an output that turns out to be large (a read took a whole buffer): the
// tool then blocks, and wakes the runner, once per megabyte instead of once per 64 KiB. Small
// outputs, the usual case, cost nothing. Where the system refuses, the size stays as it is;
// nothing depends on it.
void enlarge_pipe([[maybe_unused]] int fd) {
#ifdef F_SETPIPE_SZ
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
}

// One output being collected, and what the runner did for it so far.
struct Collected {
    KeptOutput kept;
    bool pipe_enlarged = false;
    const char* prefault_base = nullptr; // the string's memory when `prefaulted` was counted
    std::size_t prefaulted = 0;          // the bytes from its start that are faulted in
};

// Faults in the next 2 MiB of a large output's reserved space with one call, ahead of the
// appends, instead of one page fault per 4 KiB as they land: the same memory, cheaper. Where
// the system lacks the call, the pages fault in as usual.
void prefault_ahead([[maybe_unused]] Collected& output, [[maybe_unused]] std::size_t incoming) {
#ifdef MADV_POPULATE_WRITE
    std::string& bytes = output.kept.bytes;
    constexpr std::size_t large = std::size_t{4} << 20;
    constexpr std::size_t ahead = std::size_t{2} << 20;
    if (bytes.capacity() < large) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(bytes.data());
    if (output.prefault_base != bytes.data()) { // a new block: what was copied in is faulted in
        output.prefault_base = bytes.data();
        output.prefaulted = bytes.size();
#ifdef MADV_HUGEPAGE
        // Where the system backs memory with huge pages on request, the block's faults are
        // one per 2 MiB rather than one per page. Nothing depends on it.
        const std::uintptr_t first = (base + page - 1) & ~(page - 1);
        const std::uintptr_t last = (base + bytes.capacity()) & ~(page - 1);
        if (last > first) {
            ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
        }
#endif
    }
    if (bytes.size() + incoming <= output.prefaulted) {
        return;
    }
    const std::uintptr_t begin = (base + output.prefaulted) & ~(page - 1);
    const std::size_t target = std::min(bytes.capacity(), bytes.size() + incoming + ahead);
    const std::uintptr_t end = (base + target) & ~(page - 1);
    if (end > begin) {
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    }
    output.prefaulted = target;
#endif
}

// Appends to one collected output what its bound leaves room for, and counts and judges the
// rest (see KeptOutput). A full string grows eightfold rather than twofold, up to the bound:
// reserved space costs nothing until written, and a large output then passes through fewer
// and smaller intermediate copies, each of them fresh memory that the system must fault in.
void append_output(Collected& output, const char* data, std::size_t incoming) {
    std::string& bytes = output.kept.bytes;
    const std::size_t size = output.kept.take(incoming);
    if (size != 0) {
        if (bytes.capacity() - bytes.size() < size) {
            const std::size_t grown = std::min(8 * bytes.capacity(), max_kept_output);
            bytes.reserve(std::max(grown, bytes.size() + size));
        }
        prefault_ahead(output, size);
        bytes.append(data, size);
    }
    output.kept.leave_out(data + size, incoming - size);
}

// A descriptor that becomes readable once the child has exited, where the system has them;
// otherwise an invalid one.
Fd exit_descriptor([[maybe_unused]] pid_t pid) {
#ifdef SYS_pidfd_open
    return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    return Fd();
#endif
}

// Of a pipe's end just made, whose only status flag is its access mode, which F_SETFL leaves.
void set_nonblocking(int fd) {
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) == -1) {
        fail(Stage::start, errno, "fcntl");
    }
}

// Writes what the empty input pipe takes at once, before the child starts: while this process
// holds the reading end, the write cannot fail for a reader gone. A payload that fits, the
// usual case, is then in the pipe when the child starts, and the exchange does not wait for
// the pipe to take it. Returns how many bytes were written; when some are left, the pipe is
// non-blocking. Up to PIPE_BUF bytes the empty pipe takes whole, without waiting.
std::size_t write_ahead(const Fd& input, std::string_view data) {
    if (data.empty()) {
        return 0;
    }
    if (data.size() > PIPE_BUF) {
        set_nonblocking(input.get());
    }
    ssize_t n = -1;
    do {
        n = ::write(input.get(), data.data(), data.size());
    } while (n == -1 && errno == EINTR);
    if (n == -1 && errno != EAGAIN) {
        fail(Stage::write, errno, "write");
    }
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The writing ends of the output pipes, which the runner keeps open until the child has
// exited, and what tells it so. A child's exit then wakes the runner once, as the exit itself
// (which also ends the wait for it at once), and not first as the end of its outputs and then
// again as the exit. Without an exit descriptor the ends are closed before the exchange.
struct ExitWatch {
    Fd exited;
    Fd out_write;
    Fd err_write;
};

// Feeds the input and drains both outputs until both reach end of file, in one poll loop; or,
// once the run has been ended (a byte on `wake`), until the grace for its outputs is over.
class Exchange {
public:
    Exchange(Fd& input, std::string_view data, Fd& out, Fd& err, const Fd& wake, OutputHold* hold,
             ExitWatch& exit, Outcome& outcome)
        : input_(input), data_(data),
          hold_(hold), out_{out,
                            {{outcome.stdout_bytes, outcome.stdout_left_out,
                              outcome.stdout_left_out_not_white_space}}},
          err_{err,
               {{outcome.stderr_bytes, outcome.stderr_left_out,
                 outcome.stderr_left_out_not_white_space}}},
          wake_(wake), exit_(exit) {
        if (data_.empty()) {
            input_.reset();
        } else {
            sigpipe_.emplace();
        }
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    void run() {
        while (input_.valid() || out_.fd.valid() || err_.fd.valid()) {
            pollfd fds[5];
            const nfds_t count = wanted(fds);
            const int ready = wait_ready(fds, count, timeout_ms());
            if (ready == 0 && ended_) {
                // The grace is over: whatever still holds the pipes is no longer waited for.
                input_.reset();
                out_.fd.reset();
                err_.fd.reset();
            }
            for (nfds_t i = 0; ready > 0 && i < count; ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                if (holding_ && fds[i].fd == release_fd()) {
                    holding_ = false; // from now on the output is read as any other
                } else if (fds[i].fd == exit_.exited.get()) {
                    // The child is gone: what it wrote is in the pipes, and their ends close
                    // once whatever it left running lets go of them.
                    exit_ = ExitWatch{};
                } else if (fds[i].fd == wake_.get()) {
                    ended_ = true;
                    grace_end_ = std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(ended_output_grace_ms);
                } else {
                    serve(fds[i].fd, fds[i].revents);
                }
            }
        }
    }

private:
    struct Output {
        Fd& fd;
        Collected collected;
    };

    // The ends still open, each with what it waits for, the exit descriptor until the child has
    // exited and the wake pipe until it has spoken; returns how many.
    nfds_t wanted(pollfd (&fds)[5]) const {
        nfds_t count = 0;
        auto add = [&](const Fd& fd, short events) {
            if (fd.valid()) {
                fds[count++] = pollfd{fd.get(), events, 0};
            }
        };
        add(input_, POLLOUT);
        if (holding_ && out_.fd.valid()) {
            fds[count++] = pollfd{release_fd(), POLLIN, 0};
        } else {
            add(out_.fd, POLLIN);
        }
        add(err_.fd, POLLIN);
        add(exit_.exited, POLLIN);
        if (!ended_) {
            add(wake_, POLLIN);
        }
        return count;
    }

    // No time limit until the run is ended; then what is left of the grace.
    int timeout_ms() const {
        if (!ended_) {
            return -1;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            grace_end_ - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }

    // Waits until an end is ready or the timeout passes; returns how many are ready, 0 on a
    // timeout, -1 when a signal came first.
    static int wait_ready(pollfd* fds, nfds_t count, int timeout) {
        const int ready = ::poll(fds, count, timeout);
        if (ready == -1 && errno != EINTR) {
            fail(Stage::wait, errno, "poll");
        }
        return ready;
    }

    int release_fd() const { return static_cast<int>(hold_->signal()); }

    void serve(int fd, short revents) {
        if (input_.valid() && fd == input_.get()) {
            feed();
        } else if (hold_ != nullptr && !first_read_ && fd == out_.fd.get()) {
            first_byte();
        } else {
            drain(fd == out_.fd.get() ? out_ : err_, revents);
        }
    }

    // Writes as much of the rest of the input as the pipe takes; closes it when all is written.
    void feed() {
        const ssize_t n = ::write(input_.get(), data_.data() + written_, data_.size() - written_);
        if (n >= 0) {
            written_ += static_cast<std::size_t>(n);
            if (written_ == data_.size()) {
                input_.reset();
            }
        } else if (errno == EPIPE) {
            // The child closed its input: it takes no more, which is its choice.
            sigpipe_->note_raised();
            input_.reset();
        } else if (errno != EAGAIN && errno != EINTR) {
            fail(Stage::write, errno, "write");
        }
    }

    // A held output: its first byte, and then nothing until the hold is released (or its end
    // of file, which ends the hold at once).
    void first_byte() {
        const ssize_t n = ::read(out_.fd.get(), buffer_, 1);
        if (n > 0) {
            append_output(out_.collected, buffer_, 1);
            holding_ = true;
        } else if (n == 0) {
            out_.fd.reset();
        } else if (errno == EINTR || errno == EAGAIN) {
            return;
        } else {
            fail(Stage::wait, errno, "read");
        }
        first_read_ = true;
        hold_->note_output();
    }

    // Reads what one output holds; closes it at end of file. A pipe that polls as hung up and
    // not readable is empty with every writing end closed: its end of file, known without a read.
    void drain(Output& output, short revents) {
        if ((revents & POLLHUP) != 0 && (revents & POLLIN) == 0) {
            output.fd.reset();
            return;
        }
        const ssize_t n = ::read(output.fd.get(), buffer_, sizeof buffer_);
        if (n > 0) {
            append_output(output.collected, buffer_, static_cast<std::size_t>(n));
            if (!output.collected.pipe_enlarged && n == static_cast<ssize_t>(sizeof buffer_)) {
                enlarge_pipe(output.fd.get());
                output.collected.pipe_enlarged = true;
            }
        } else if (n == 0) {
            output.fd.reset();
        } else if (errno != EINTR && errno != EAGAIN) {
            fail(Stage::wait, errno, "read");
        }
    }

    Fd& input_;
    std::string_view data_;
    // Held for the whole exchange when it writes input; one whose input went ahead whole into
    // the pipe writes nothing, so no SIGPIPE can come of it.
    std::optional<SigpipeGuard> sigpipe_;
    std::size_t written_ = 0;
    OutputHold* hold_;
    bool first_read_ = false; // of a held output: its first byte, or its end, was read
    bool holding_ = false;    // the first byte is read, the hold not yet released
    Output out_;
    Output err_;
    const Fd& wake_;
    ExitWatch& exit_;
    bool ended_ = false;
    std::chrono::steady_clock::time_point grace_end_;
    char buffer_[65536];
};

} // namespace

void RunningProcess::end() const noexcept {
    end_group(static_cast<pid_t>(group_));
    // The run's poll loop wakes up for this byte; a full pipe has been told already.
    auto* const wake = reinterpret_cast<WakePipe*>(wake_);
    wake->written.store(true);
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake->pipe.write.get(), &byte, 1);
}

OutputHold::OutputHold() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        fail(Stage::start, errno, "pipe2");
    }
    signal_[0] = static_cast<std::uintptr_t>(ends[0]);
    signal_[1] = static_cast<std::uintptr_t>(ends[1]);
}

OutputHold::~OutputHold() {
    ::close(static_cast<int>(signal_[0]));
    ::close(static_cast<int>(signal_[1]));
}

void OutputHold::signal_release() noexcept {
    // The byte stays in the pipe: every later look finds the hold released.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(static_cast<int>(signal_[1]), &byte, 1);
}

Outcome run_process(const Command& command, ChildObserver* observer) {
    const HoldNotice notice(command.output);
    Pipe input = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    switch (command.output.kind) {
    case StandardOutput::Kind::collected:
        break;
    case StandardOutput::Kind::reader_gone:
        out.read.reset();
        break;
    case StandardOutput::Kind::held:
        break;
    case StandardOutput::Kind::file:
        out.read.reset();
        out.write = Fd(::open(command.output.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
        if (!out.write.valid()) {
            fail(Stage::start, errno, "open " + command.output.path);
        }
        break;
    }
    WakePipe& wake = wake_pipe();
    const std::string_view input_left =
        std::string_view(command.input).substr(write_ahead(input.write, command.input));
    if (input_left.empty()) {
        input.write.reset();
    }

    const posix_spawn_file_actions_t* const actions =
        standard_streams(input.read.get(), out.write.get(), err.write.get());
    SpawnAttributes attributes;
    Environment environment(command.env);

    std::vector<std::string> argv_strings;
    argv_strings.reserve(command.args.size() + 1);
    argv_strings.push_back(command.program);
    argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_strings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // If the exchange below fails, the pipes close as it unwinds and the child is left to run
    // on: it is neither waited for nor killed (nor reaped, so its ids stay taken).
    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, command.program.c_str(), actions, attributes.get(),
                               argv.data(), environment.get());
        rc != 0) {
        fail(Stage::start, rc, "posix_spawn");
    }
    input.read.reset();
    ExitWatch exit{exit_descriptor(pid), {}, {}};
    if (exit.exited.valid()) {
        if (out.read.valid()) {
            exit.out_write = std::move(out.write);
        }
        exit.err_write = std::move(err.write);
    }
    out.write.reset();
    err.write.reset();

    Watch watch(observer,
                RunningProcess(static_cast<std::uint64_t>(pid), static_cast<std::uintptr_t>(pid),
                               reinterpret_cast<std::uintptr_t>(&wake)),
                [pid] {
                    while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
                    }
                });

    Outcome outcome;
    OutputHold* const hold =
        command.output.kind == StandardOutput::Kind::held ? command.output.hold : nullptr;
    const bool watching_exit = exit.exited.valid();
    Exchange(input.write, input_left, out.read, err.read, wake.pipe.read, hold, exit, outcome)
        .run();
    if (watching_exit && !exit.exited.valid()) {
        // It has exited: unreaped, it keeps its ids taken until the observer has let go.
        watch.release();
        wait_for_exit(pid, outcome, true);
        return outcome;
    }
    wait_for_exit(pid, outcome);
    watch.release();
    reap(pid);
    return outcome;
}

} // namespace hook_chain::process

namespace hook_chain {

std::string replay_command(const process::Command& command) {
    return posix_replay_command(command);
}

} // namespace hook_chain
