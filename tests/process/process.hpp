// One run of a child process with all three standard streams piped.
//
// The platform files (process_posix.cpp, process_windows.cpp) implement run_process; nothing
// else in the project touches the platform's process API.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace hook_chain::process {

struct EnvVar {
    std::string name;
    std::string value;
};

class OutputHold;

// Where a child's standard output goes.
struct StandardOutput {
    enum class Kind {
        collected,   // a pipe that the run drains into Outcome::stdout_bytes
        reader_gone, // a pipe whose reading end is closed before the child starts: every write
                     // fails (EPIPE, or SIGPIPE at its default action; ERROR_NO_DATA)
        file,        // `path`, opened for writing without truncation (a device such as a full
                     // disk's stand-in); the run collects nothing
        held,        // a pipe that the run reads one byte of and then nothing until `hold` is
                     // released: a child that writes more than the pipe holds blocks, as under
                     // a reader that stopped reading; once released it is collected
    };
    Kind kind = Kind::collected;
    std::string path;           // for `file`, UTF-8
    OutputHold* hold = nullptr; // for `held`; it must outlive the run
};

// The hold on one run's standard output (StandardOutput::Kind::held). Another thread learns
// from it when the child has begun to write, and ends the hold.
class OutputHold {
public:
    OutputHold(); // throws ProcessError when the platform cannot make its signal
    ~OutputHold();
    OutputHold(const OutputHold&) = delete;
    OutputHold& operator=(const OutputHold&) = delete;

    // Waits until the child's first byte has been read, or the run is over without one (the
    // child closed its output, or could not start, or the run was ended).
    void wait_for_output() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return began_; });
    }
    // Lets the run read the rest of the output. Any thread, any number of times.
    void release() noexcept {
        {
            const std::lock_guard lock(mutex_);
            if (!released_at_) {
                released_at_ = std::chrono::steady_clock::now();
            }
        }
        signal_release();
    }
    // How long, by `now`, the output has been held: from its first byte (or the end of the run
    // without one) to the release, or to `now` while it lasts.
    std::chrono::nanoseconds held_for(std::chrono::steady_clock::time_point now) const {
        const std::lock_guard lock(mutex_);
        if (!began_at_) {
            return {};
        }
        const auto end = released_at_ ? std::max(*released_at_, *began_at_) : now;
        return std::max(end - *began_at_, std::chrono::steady_clock::duration::zero());
    }

    // For the process layer's platform files: the run has read the first byte or is over.
    void note_output() noexcept {
        {
            const std::lock_guard lock(mutex_);
            began_ = true;
            if (!began_at_) {
                began_at_ = std::chrono::steady_clock::now();
            }
        }
        changed_.notify_all();
    }
    // What the run waits on for the release: a pipe's reading end, an event's handle.
    std::uintptr_t signal() const noexcept { return signal_[0]; }

private:
    void signal_release() noexcept; // platform: what the run waits on is set

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool began_ = false;
    std::optional<std::chrono::steady_clock::time_point> began_at_;
    std::optional<std::chrono::steady_clock::time_point> released_at_;
    std::uintptr_t signal_[2] = {}; // a pipe's two ends on POSIX, an event on Windows
};

struct Command {
    // Absolute path of the executable, UTF-8. Started as is: no search path, no shell.
    std::string program;
    // Arguments after the program name, each passed as one argument.
    std::vector<std::string> args;
    // Variables set over the inherited environment, in this order. Each replaces an inherited
    // variable of the same name (compared without regard to case on Windows).
    std::vector<EnvVar> env;
    // Bytes written to the child's standard input, which is then closed.
    std::string input;
    // Where its standard output goes; standard error is always collected.
    StandardOutput output = {};
};

// How much of each output a run keeps: far more than any sane output (the fault catalogue's
// 8 MiB flood among them), while a tool stuck in a print loop costs the suite a bounded amount
// of memory. What comes after it is still drained, so the tool runs to its end, and counted.
inline constexpr std::size_t max_kept_output = std::size_t{16} << 20;

struct Outcome {
    // The exit code; on POSIX a child ended by signal N reports 128 + N, on Windows the
    // 32-bit code is reinterpreted as signed.
    std::int32_t exit_code = 0;
    // What ended the child when it did not exit on its own: the signal's name on POSIX
    // ("SIGSEGV", "signal 40" for one without a name), the NTSTATUS name of its exit code on
    // Windows where the code is a known one ("STATUS_ACCESS_VIOLATION"). Empty otherwise.
    std::string ended_by;
    // Each output up to max_kept_output bytes, and how many bytes came after those. A
    // character that the bound cuts in two is left out whole, so that the kept bytes end where
    // a character starts.
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::uint64_t stdout_left_out = 0;
    std::uint64_t stderr_left_out = 0;
    // Whether the bytes left out hold anything but White_Space characters (as the text layer
    // judges them, an invalid or unfinished sequence included): an output that is only white
    // space is known to be so however long it is.
    bool stdout_left_out_not_white_space = false;
    bool stderr_left_out_not_white_space = false;
};

// Where a run failed.
enum class Stage {
    start, // the child could not be created
    write, // writing its standard input failed
    wait,  // reading its outputs or waiting for its exit failed
};

class ProcessError {
public:
    ProcessError(Stage stage, std::error_code code, std::string what)
        : stage_(stage), code_(code), what_(std::move(what)) {}

    Stage stage() const noexcept { return stage_; }
    std::error_code code() const noexcept { return code_; }
    // The system's description of the error, e.g. "No such file or directory".
    std::string description() const { return code_.message(); }
    // The failing operation, e.g. "posix_spawn".
    const std::string& operation() const noexcept { return what_; }

private:
    Stage stage_;
    std::error_code code_;
    std::string what_;
};

// The child of a run while it may be acted on. Each child starts in a group of its own (a
// process group on POSIX, a job object on Windows) that the processes it starts join.
class RunningProcess {
public:
    // Made by the process layer, which alone knows what `group` and `wake` hold.
    RunningProcess(std::uint64_t id, std::uintptr_t group, std::uintptr_t wake)
        : id_(id), group_(group), wake_(wake) {}

    // The child's process id.
    std::uint64_t id() const noexcept { return id_; }
    // Ends the child at once together with every process of its group (SIGKILL to the process
    // group; TerminateJobObject). Any thread may call it, any number of times, but only while
    // the observer of the run allows it (see ChildObserver). The run then waits for the end of
    // the child's outputs only for a short grace (ended_output_grace): a process that left
    // the group (a grandchild in a session of its own) may hold them open for as long as it
    // likes, and an ended run must not wait for it. After the grace the runner closes its
    // ends of the pipes and returns what it has read.
    void end() const noexcept;

private:
    std::uint64_t id_;
    std::uintptr_t group_; // the process group id, or the job object's handle
    std::uintptr_t wake_;  // what tells the run that it was ended: its wake pipe, an event
};

// How long an ended run still reads its child's outputs: what the group wrote before it was
// ended is in the pipes by then, and nothing of the group is left to write more.
inline constexpr int ended_output_grace_ms = 200;

// Learns about the child of a run. Both calls come from the thread that runs it.
class ChildObserver {
public:
    // The child has started. From now until child_done returns, any thread may call
    // child.end(). If this throws, the child is ended and waited for, and the run fails with
    // what was thrown.
    virtual void child_started(const RunningProcess& child) = 0;
    // The child has exited and is not reaped yet (so its process id and group cannot have
    // been reused), or the run failed. Once this returns, no call of end() may be under way or
    // follow: the group may be gone and its id taken by another.
    virtual void child_done() noexcept = 0;

protected:
    ~ChildObserver() = default;
};

// Starts the command, writes its input while draining both outputs concurrently, waits for
// the child to exit without a time limit and returns what it produced. A child that closes its
// standard input before reading all of it is not an error: the rest of the input is dropped.
// The child starts with an empty signal mask and SIGPIPE, SIGINT, SIGTERM and SIGHUP at their
// default actions, whatever the caller ignores or blocks. `observer`, when given, learns when
// the child has started and when it may no longer be ended.
// Throws ProcessError. Safe to call from many threads at once: a child inherits no descriptor
// or handle but its own three streams.
Outcome run_process(const Command& command, ChildObserver* observer = nullptr);

} // namespace hook_chain::process
