// The zav executable run as a child process, with its standard streams on files or on a pipe
// whose reader is gone, so that tests can fault its output and kill it at a chosen moment.
// child_posix.cpp and child_windows.cpp hold the two implementations.
#pragma once

#include "support/zav_run.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zav::testing {

// Where the child's standard output goes.
enum class Output {
    file,        // ChildPlan::output, created or truncated
    full_device, // a device on which every write fails for lack of space
    closed_pipe, // a pipe whose reading end is closed before the child starts
};

// Which executable a child runs.
enum class Program {
    zav,    // the zav executable itself
    seamed, // zav with its test seams wired (seamed_main.cpp): see the env helpers below
};

struct ChildPlan {
    std::vector<std::string> args;
    Env env;                     // set over the inherited environment
    std::filesystem::path input; // the file read as standard input
    Output output_kind = Output::file;
    std::filesystem::path output; // for Output::file
    std::filesystem::path errors; // the file standard error goes to
    Program program = Program::zav;
};

// A running zav; killed and waited for on destruction when it still runs.
class Child {
public:
    // Starts the built zav executable. Throws std::runtime_error.
    explicit Child(const ChildPlan& plan);
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Ends the child at once (SIGKILL, TerminateProcess); harmless when it has ended already.
    void kill();
    // Waits for the child's end and returns its exit code. Throws std::runtime_error.
    int wait();
    // Whether the child has ended, without waiting. Throws std::runtime_error.
    bool ended();

private:
    std::intptr_t process_;
    bool waited_ = false;
    int exit_code_ = -1;
};

// Whether a child that is killed, or whose output pipe is broken, is sure to be seen ending:
// not under Wine, where such a child now and then never signals its end, or its parent spins
// instead of going on, so that the test hangs.
bool children_end_reliably();

// How many zav processes a load test starts at once here: `native` where starting a process
// is cheap; `emulated` under Wine, where each process start is a round of requests to the one
// Wine server and takes about a tenth of a second on two cores even alone, so that the
// children of a burst start one after another and the test's time is the sum of their starts,
// several times longer when other tests load the same server.
int children_at_once(int native, int emulated);

// The full device's path where the system has one (/dev/full); nullopt where it has none.
std::optional<std::filesystem::path> full_device();

// The environment that stalls a seamed child when it reaches `moment`: it creates `signal`
// there and goes on once the file is removed.
Env stalled_at(const std::string& moment, const std::filesystem::path& signal);

// Waits until `child` (seamed, with stalled_at) stalls at its moment. Throws
// std::runtime_error when it ends without reaching it.
void await_stall(Child& child, const std::filesystem::path& signal);

// The environment that runs a seamed child's whole command on a thread whose stack holds
// `bytes`.
Env stack_of(std::size_t bytes);

// The environment that makes every write of a seamed child that takes a file past `bytes`
// fail, as on a full disk; the child exits 125 where the system has no such limit (see
// file_size_limits()).
Env file_size_limit(std::uint64_t bytes);

// Makes a FIFO at `file`; false where the system has none (Windows). Throws
// std::runtime_error when it cannot be made.
bool make_fifo(const std::filesystem::path& file);

// Whether the system can limit the size of a process's files (POSIX can, Windows cannot).
bool file_size_limits();

// Runs zav to its end as a child with `input` on standard input and returns what it did.
Outcome run_child(const std::vector<std::string>& args, const Env& env, const std::string& input,
                  const std::filesystem::path& scratch, Program program = Program::zav);

} // namespace zav::testing
