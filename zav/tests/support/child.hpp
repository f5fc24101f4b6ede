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

struct ChildPlan {
    std::vector<std::string> args;
    Env env;                     // set over the inherited environment
    std::filesystem::path input; // the file read as standard input
    Output output_kind = Output::file;
    std::filesystem::path output; // for Output::file
    std::filesystem::path errors; // the file standard error goes to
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

// Runs zav to its end as a child with `input` on standard input and returns what it did.
Outcome run_child(const std::vector<std::string>& args, const Env& env, const std::string& input,
                  const std::filesystem::path& scratch);

} // namespace zav::testing
