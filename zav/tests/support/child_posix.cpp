/*
 * Starts zav with posix_spawn and follows it by its process id. The constructor turns a ChildPlan
 * into file actions, attributes, arguments and environment, and keeps only the pid. From there
 * wait() and ended() both reap the child with waitpid and store its exit code, after which waited_
 * bars further use of the pid. The remaining functions tell the tests what this system offers.
 */
#include "support/child.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace zav::testing {

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// The inherited environment with `env` set over it.
std::vector<std::string> environment(const Env& env) {
    // Inherited entries that `env` names are left out rather than followed by a second one, since
    // which of two equal names a program sees is not defined. With HOME=/a inherited and HOME=/b
    // in `env`, only HOME=/b is passed.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        if (env.find(name) == env.end()) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : env) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The result points into `strings`, so that vector must outlive it and stay unchanged. The closing
// null is how posix_spawn finds the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// Owns the list of file actions that the child carries out, in the order added, before zav starts.
// It is not copyable because the list must be destroyed exactly once.
class Actions {
public:
    Actions() { posix_spawn_file_actions_init(&actions_); }
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;
    ~Actions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class Attributes {
public:
    Attributes() {
        // The child starts with SIGPIPE at its default action, whatever the test process set.
        posix_spawnattr_init(&attr_);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        // A blocked signal stays blocked across exec, so the mask is emptied too; otherwise a
        // SIGPIPE blocked in the test process would not reach the child.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr_, &none);
        // Without these flags posix_spawn ignores both sets.
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() { posix_spawnattr_destroy(&attr_); }
    const posix_spawnattr_t* get() const noexcept { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Folds both ways of ending into one number, as shells do: exit(3) gives 3, and a death by SIGKILL
// (9) gives 128 + 9 = 137.
int exit_code_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

Child::Child(const ChildPlan& plan) : process_(-1) {
    Actions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, plan.input.c_str(), O_RDONLY, 0);
    int pipe_fds[2] = {-1, -1};
    switch (plan.output_kind) {
    case Output::file:
        posix_spawn_file_actions_addopen(actions.get(), 1, plan.output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
    case Output::full_device:
        posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/full", O_WRONLY, 0);
        break;
    case Output::closed_pipe:
        // Close-on-exec keeps the pipe's own descriptors out of zav; the dup2 below makes
        // descriptor 1 without that flag, so only standard output survives the exec.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            fail("pipe2", errno);
        }
        ::close(pipe_fds[0]); // the reader is gone before the child writes a byte
        posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], 1);
        break;
    }
    posix_spawn_file_actions_addopen(actions.get(), 2, plan.errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);

    const char* program =
        plan.program == Program::seamed ? ZAV_SEAMED_EXECUTABLE : ZAV_TEST_EXECUTABLE;
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), plan.args.begin(), plan.args.end());
    std::vector<std::string> env_strings = environment(plan.env);
    std::vector<char*> argv = pointers(argv_strings);
    std::vector<char*> envp = pointers(env_strings);
    const Attributes attributes;
    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, program, actions.get(), attributes.get(), argv.data(), envp.data());
    // The parent's copy of the writing end is closed before the error check, so that it goes on
    // success and failure alike.
    if (pipe_fds[1] >= 0) {
        ::close(pipe_fds[1]);
    }
    // posix_spawn returns its error number instead of setting errno.
    if (error != 0) {
        fail(std::string("posix_spawn ") + program, error);
    }
    process_ = pid;
}

// The source is left with -1, which tells its destructor that it has no child to end.
Child::Child(Child&& other) noexcept
    : process_(std::exchange(other.process_, -1)), waited_(other.waited_),
      exit_code_(other.exit_code_) {}

Child::~Child() {
    // The test for a negative id matters: kill(-1) would signal every process the user may signal.
    if (process_ >= 0 && !waited_) {
        kill();
        try {
            wait();
        } catch (...) {
            // Nothing more can be done for a child that cannot be waited for.
        }
    }
}

void Child::kill() {
    // Until it is reaped, an ended child keeps its pid, so a late signal is harmless. After that
    // the system may give the pid to another process, hence the check.
    if (!waited_) {
        ::kill(static_cast<pid_t>(process_), SIGKILL);
    }
}

int Child::wait() {
    if (waited_) {
        return exit_code_;
    }
    int status = 0;
    // A signal handled by the test process can interrupt waitpid; that is no failure, and the wait
    // starts again.
    while (::waitpid(static_cast<pid_t>(process_), &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid", errno);
        }
    }
    waited_ = true;
    exit_code_ = exit_code_of(status);
    return exit_code_;
}

bool Child::ended() {
    if (waited_) {
        return true;
    }
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(static_cast<pid_t>(process_), &status, WNOHANG)) < 0) {
        if (errno != EINTR) {
            fail("waitpid", errno);
        }
    }
    // With WNOHANG, 0 means the child still runs. Any other result here has reaped it, so the code
    // must be stored now: a second waitpid would fail.
    if (got == 0) {
        return false;
    }
    waited_ = true;
    exit_code_ = exit_code_of(status);
    return true;
}

bool make_fifo(const std::filesystem::path& file) {
    if (::mkfifo(file.c_str(), 0600) != 0) {
        fail("mkfifo " + file.string(), errno);
    }
    return true;
}

bool file_size_limits() {
    return true;
}

bool children_end_reliably() {
    return true;
}

int children_at_once(int native, int /*emulated*/) {
    return native;
}

std::optional<std::filesystem::path> full_device() {
    if (::access("/dev/full", W_OK) == 0) {
        return std::filesystem::path("/dev/full");
    }
    return std::nullopt;
}

} // namespace zav::testing
