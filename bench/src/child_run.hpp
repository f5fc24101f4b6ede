// Timed child runs through bare posix_spawn: what the floors and the bench's own measurements
// use. No generality beyond what they need: the inherited environment with a few variables set
// on top, standard input from a byte string, both outputs drained through pipes or thrown away.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bench {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

struct ChildCommand {
    std::string program; // absolute path
    std::vector<std::string> args;
    EnvVars env;         // set over the inherited environment, replacing same-named variables
    EnvVars unset_env;   // names (first) removed from the inherited environment
    std::string input;   // written to the child's standard input through a pipe
    bool capture = true; // false: outputs go to /dev/null, input comes from /dev/null
    // With capture: standard output is a pipe whose reader is closed before the start, or,
    // when `stdout_path` is set, that file (e.g. /dev/full); then nothing of it is collected.
    bool stdout_gone = false;
    std::string stdout_path = {};
    // When > 0: the child runs in a process group of its own, which is killed (SIGKILL) this
    // many seconds after the start if the child is still running.
    double kill_after = 0;
};

struct ChildResult {
    int exit_code = -1; // 128 + N for a child ended by signal N
    std::string out;
    std::string err;
    double seconds = 0; // from just before the spawn to just after the wait
};

// Runs the child to its end. Throws std::runtime_error when it cannot be started.
ChildResult run_child(const ChildCommand& command);

// The environment block a child of `command` gets (built before the clock starts).
class ChildEnvironment {
public:
    explicit ChildEnvironment(const ChildCommand& command);
    char* const* get() noexcept { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// posix_spawn + waitpid, no pipes: the child inherits this process's streams.
// Returns the wall time in seconds. Throws std::runtime_error.
double spawn_and_wait(const std::string& program, const std::vector<std::string>& args);

// Seconds on the monotonic clock.
double now_seconds();

} // namespace bench
