// Runner behaviour that needs POSIX probe modes: signals, background children, descriptors,
// process groups and ending a run from another thread.
#include "fixtures/files.hpp"
#include "fixtures/paths.hpp"
#include "fixtures/sandbox_home.hpp"
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "harness/run_control.hpp"
#include "process/process.hpp"
#include "runner/tool_runner.hpp"
#include "text/text.hpp"
#include "unit/probe_child_path.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hook_chain {
namespace {
namespace fs = std::filesystem;

ToolRun probe_run(const process::Command& command) {
    return run_program(command, {"failed to spawn probe", "failed to wait on probe"});
}

ToolRun probe(std::vector<std::string> args, std::string input = "") {
    return probe_run({std::string(probe_child_path), std::move(args), {}, std::move(input)});
}

TEST(ToolRunnerPosix, SignalEndsAsOneTwentyEightPlusNAndTheTranscriptNamesIt) {
    const struct {
        const char* signal;
        std::int32_t status;
        std::string_view line;
    } rows[] = {
        {"9", 137, "\n  exit code: 137 (killed by SIGKILL)\n"},
        {"11", 139, "\n  exit code: 139 (killed by SIGSEGV)\n"},
        {"15", 143, "\n  exit code: 143 (killed by SIGTERM)\n"},
        {"40", 168, "\n  exit code: 168 (killed by signal 40)\n"},
    };
    for (const auto& row : rows) {
        harness::CaseContext context;
        const harness::CaseContextScope scope(context);
        EXPECT_EQ(probe({"signal", row.signal}).exit_code, row.status) << row.signal;
        ASSERT_EQ(context.notes().size(), 1u);
        EXPECT_TRUE(contains(context.notes().front(), row.line)) << context.notes().front();
    }
    // A tool's own exit status of 137 is no signal.
    harness::CaseContext context;
    const harness::CaseContextScope scope(context);
    EXPECT_EQ(probe({"exit", "137"}).exit_code, 137);
    EXPECT_TRUE(contains(context.notes().front(), "\n  exit code: 137\n"))
        << context.notes().front();
}

// The background child writes its part only after its pause: the run has it only when it
// waited for the end of the output, not merely for the tool's exit.
TEST(ToolRunnerPosix, WaitsForABackgroundChildThatHoldsTheOutput) {
    const ToolRun run = probe({"background", "300"});
    EXPECT_EQ(run.stdout_text, "earlylate");
}

TEST(ToolRunnerPosix, ChildThatExitsWithoutReadingDoesNotKillTheSuite) {
    // Larger than a pipe holds, so the write is still under way when the child goes.
    const ToolRun run = probe({"no-read"}, std::string(4 * 1024 * 1024, 'x'));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(probe({"no-read"}, "{}").exit_code, 0);
}

TEST(ToolRunnerPosix, ChildSeesOnlyItsThreeStreamsWhileOtherRunsAreUnderWay) {
    const SandboxHome home = setup_home();
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t) {
        busy.emplace_back([&, t] {
            // Other threads run children and hold files open without close-on-exec.
            const auto file = home.path() / ("open-" + std::to_string(t));
            while (!stop) {
                std::ofstream held(file);
                held << "x";
                probe({"out", "41"});
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(probe({"extra-fds"}).stdout_text, "");
    }
    stop = true;
    for (auto& thread : busy) {
        thread.join();
    }
}

// Sets signals of this process to be ignored, and blocks others on this thread, for the
// guard's lifetime: what a child must not inherit.
class SignalsSetAside {
public:
    SignalsSetAside(std::initializer_list<int> ignored, std::initializer_list<int> blocked) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (const int signal : ignored) {
            struct sigaction old {};
            ::sigaction(signal, &ignore, &old);
            previous_.emplace_back(signal, old);
        }
        sigset_t mask;
        sigemptyset(&mask);
        for (const int signal : blocked) {
            sigaddset(&mask, signal);
        }
        ::pthread_sigmask(SIG_BLOCK, &mask, &previous_mask_);
    }
    SignalsSetAside(const SignalsSetAside&) = delete;
    SignalsSetAside& operator=(const SignalsSetAside&) = delete;
    ~SignalsSetAside() {
        ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
        for (const auto& [signal, action] : previous_) {
            ::sigaction(signal, &action, nullptr);
        }
    }

private:
    std::vector<std::pair<int, struct sigaction>> previous_;
    sigset_t previous_mask_;
};

TEST(ProcessPosix, ChildStartsInAGroupOfItsOwnWithTheDefaultSignalActions) {
    const SignalsSetAside aside({SIGPIPE, SIGINT, SIGTERM, SIGHUP},
                                {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGCHLD});
    const process::Outcome outcome =
        process::run_process({std::string(probe_child_path), {"started-with"}, {}, ""});
    EXPECT_EQ(outcome.stdout_bytes, "group: own\n"
                                    "SIGPIPE: default\n"
                                    "SIGINT: default\n"
                                    "SIGTERM: default\n"
                                    "SIGHUP: default\n"
                                    "blocked: none\n");
}

// Whether the process is alive: it exists and is not a zombie that nobody has reaped yet
// (an orphan is reaped by whichever process adopts it, which may take a moment or never come).
bool running(pid_t pid) {
    if (::kill(pid, 0) == -1 && errno == ESRCH) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    const std::size_t end_of_name = line.rfind(')');
    return end_of_name == std::string::npos || end_of_name + 2 >= line.size() ||
           line[end_of_name + 2] != 'Z';
}

// Waits generously for the process to end; returns whether it did. One that did not is
// killed, so that a failed test leaves nothing behind.
bool ends(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (running(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (running(pid)) {
        ::kill(pid, SIGKILL);
        return false;
    }
    return true;
}

// Whether the child has exited but is not reaped yet.
bool exited_unreaped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

bool reaped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 &&
           errno == ECHILD;
}

// The two process ids the probe's tree mode writes, once the file is there (or nothing after
// a generous wait).
struct Tree {
    pid_t child = -1;
    pid_t grandchild = -1;
};

// The tree as the file holds it now, if it holds both ids.
std::optional<Tree> read_tree(const fs::path& file) {
    std::ifstream in(file);
    Tree tree;
    if (in >> tree.child >> tree.grandchild) {
        return tree;
    }
    return std::nullopt;
}

std::optional<Tree> wait_for_tree(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::optional<Tree> tree = read_tree(file)) {
            return tree;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// Holds the child of a run for another thread to end, as the harness does, and records what
// it saw of the child when the run let it go.
class EndingObserver final : public process::ChildObserver {
public:
    void child_started(const process::RunningProcess& child) override {
        {
            std::lock_guard lock(mutex_);
            child_ = child;
            started_id_ = child.id();
        }
        started_.notify_all();
    }
    void child_done() noexcept override {
        std::lock_guard lock(mutex_);
        ++done_calls_;
        unreaped_when_done_ = exited_unreaped(static_cast<pid_t>(child_->id()));
        child_.reset();
    }
    // Waits generously until the run has handed over its child: the child can be well under
    // way (the probe's tree written) before the run does so.
    void wait_started() {
        std::unique_lock lock(mutex_);
        started_.wait_for(lock, std::chrono::seconds(60), [&] { return started_id_.has_value(); });
    }
    // Ends the child if the run still lets it; returns whether it did.
    bool end() {
        std::lock_guard lock(mutex_);
        if (child_) {
            child_->end();
        }
        return child_.has_value();
    }

    std::optional<std::uint64_t> started_id() const {
        std::lock_guard lock(mutex_);
        return started_id_;
    }
    int done_calls() const {
        std::lock_guard lock(mutex_);
        return done_calls_;
    }
    bool unreaped_when_done() const {
        std::lock_guard lock(mutex_);
        return unreaped_when_done_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable started_;
    std::optional<process::RunningProcess> child_;
    std::optional<std::uint64_t> started_id_;
    int done_calls_ = 0;
    bool unreaped_when_done_ = false;
};

TEST(ProcessPosix, TheObserverLetsGoOfTheChildAfterItExitedAndBeforeItIsReaped) {
    EndingObserver observer;
    const process::Outcome outcome =
        process::run_process({std::string(probe_child_path), {"exit", "3"}, {}, ""}, &observer);
    EXPECT_EQ(outcome.exit_code, 3);
    ASSERT_TRUE(observer.started_id().has_value());
    EXPECT_EQ(observer.done_calls(), 1);
    EXPECT_TRUE(observer.unreaped_when_done());
    EXPECT_TRUE(reaped(static_cast<pid_t>(*observer.started_id())));
    EXPECT_FALSE(observer.end()) << "the child could still be ended after the run";
}

TEST(ProcessPosix, EndingARunKillsTheChildAndTheProcessesItStarted) {
    const SandboxHome home = setup_home();
    const fs::path file = home.path() / "tree";
    EndingObserver observer;
    std::optional<Tree> tree;
    bool ended = false;
    std::thread ender([&] {
        tree = wait_for_tree(file);
        observer.wait_started();
        ended = observer.end(); // also when the tree never came, so that the run ends
    });
    const process::Outcome outcome = process::run_process(
        {std::string(probe_child_path), {"tree", to_utf8(file), "120000"}, {}, ""}, &observer);
    ender.join();
    ASSERT_TRUE(tree.has_value()) << "the probe wrote no process ids";
    EXPECT_TRUE(ended);
    EXPECT_EQ(outcome.exit_code, 128 + SIGKILL);
    EXPECT_EQ(observer.started_id(), static_cast<std::uint64_t>(tree->child));
    EXPECT_TRUE(observer.unreaped_when_done());
    EXPECT_TRUE(reaped(tree->child));
    EXPECT_TRUE(ends(tree->grandchild)) << "grandchild " << tree->grandchild << " still runs";
}

// What ended one run must not end the next on the same thread: had it stayed, the second
// run would stop reading after the grace of an ended run, before the background child writes
// the second half of its output.
TEST(ProcessPosix, AnEndedRunLeavesTheNextRunOnItsThreadUnended) {
    const SandboxHome home = setup_home();
    const fs::path file = home.path() / "tree";
    EndingObserver observer;
    std::thread ender([&] {
        observer.wait_started();
        observer.end();
        observer.end(); // ending it again changes nothing
    });
    const process::Outcome ended = process::run_process(
        {std::string(probe_child_path), {"tree", to_utf8(file), "120000"}, {}, ""}, &observer);
    ender.join();
    ASSERT_EQ(ended.exit_code, 128 + SIGKILL);

    const ToolRun next = probe({"background", "300"});
    EXPECT_EQ(next.stdout_text, "earlylate");
    EXPECT_EQ(next.exit_code, 0);
}

// The pipes of a run take the lowest free descriptors, which differ from run to run as other
// files come and go: each child still gets its own input, output and error.
TEST(ProcessPosix, EachChildGetsItsOwnStreamsWhicheverDescriptorsItsPipesTake) {
    std::vector<int> held;
    const auto run_both = [](int tag) {
        const std::string digit(1, static_cast<char>('0' + tag));
        const ToolRun echoed = probe({"echo"}, "in-" + digit);
        EXPECT_EQ(echoed.stdout_text, "in-" + digit);
        EXPECT_EQ(echoed.stderr_text, "");
        const ToolRun errors = probe({"err", "6572722d3" + digit}); // "err-" and the digit
        EXPECT_EQ(errors.stderr_text, "err-" + digit);
        EXPECT_EQ(errors.stdout_text, "");
    };
    for (int round = 0; round < 4; ++round) {
        run_both(round);
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << "open /dev/null: " << std::strerror(errno);
        held.push_back(fd);
    }
    for (const int fd : held) {
        ::close(fd);
        run_both(fd % 10);
    }
}

TEST(ToolRunnerPosix, AnInterruptEndsTheToolItWaitsForAndCutsTheCaseShort) {
    const SandboxHome home = setup_home();
    const fs::path file = home.path() / "tree";
    harness::RunControl run;
    harness::CaseContext context(&run);
    run.attach(context);
    std::optional<Tree> tree;
    std::string waiting_for;
    std::thread interrupter([&] {
        tree = wait_for_tree(file);
        // The probe can write its tree before the runner has registered it with the case.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((waiting_for = context.waiting_for()).empty() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        run.interrupt("SIGTERM", 143);
    });
    std::string failure = "<no failure>";
    std::string after_interrupt = "<no failure>";
    std::size_t notes = 0;
    {
        const harness::CaseContextScope scope(context);
        try {
            probe({"tree", to_utf8(file), "120000"});
        } catch (const harness::CaseFailure& cut) {
            failure = cut.message();
        }
        interrupter.join();
        notes = context.notes().size();
        // Once interrupted, a case starts no further tool run.
        try {
            probe({"exit", "0"});
        } catch (const harness::CaseFailure& cut) {
            after_interrupt = cut.message();
        }
    }
    run.detach(context);
    ASSERT_TRUE(tree.has_value()) << "the probe wrote no process ids";
    EXPECT_EQ(waiting_for, "pid " + std::to_string(tree->child) + ": " +
                               escape_for_report(probe_child_path) + " \"tree\" " +
                               escape_for_report(to_utf8(file)) + " \"120000\"");
    EXPECT_EQ(failure, "cut short: the run was interrupted by SIGTERM");
    EXPECT_EQ(after_interrupt, failure);
    EXPECT_TRUE(context.cut_short());
    EXPECT_EQ(context.waiting_for(), "") << "the run is still registered";
    ASSERT_EQ(notes, 1u);
    EXPECT_TRUE(contains(context.notes().front(),
                         "\n  exit code: 137 (killed by the suite on interrupt)\n"))
        << context.notes().front();
    EXPECT_EQ(context.notes().size(), 1u) << "a run was started after the interrupt";
    EXPECT_TRUE(ends(tree->grandchild)) << "grandchild " << tree->grandchild << " still runs";
}

// A run past its deadline is ended with everything it started, and says so; a run that ends
// before its deadline is not held up by it. On a loaded machine the deadline can come before
// the probe has written its tree, or even started its grandchild: the tree is then not known,
// and the interrupt's test below shows the same end of the group in every run.
TEST(ToolRunnerPosix, ARunPastItsDeadlineIsEndedWithItsGroup) {
    const SandboxHome home = setup_home();
    const fs::path file = home.path() / "tree";
    const process::Command tree{
        std::string(probe_child_path), {"tree", to_utf8(file), "120000"}, {}, ""};
    const ToolRun killed = run_program(tree, {"failed to spawn probe", "failed to wait on probe"},
                                       {std::chrono::milliseconds(300), false});
    EXPECT_TRUE(killed.killed);
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL);
    EXPECT_NE(killed.transcript.find("killed after 300000 microseconds"), std::string::npos)
        << killed.transcript;
    // The run is over: the tree is written by now, or never.
    if (const std::optional<Tree> started = read_tree(file)) {
        EXPECT_TRUE(ends(started->grandchild))
            << "grandchild " << started->grandchild << " runs on";
    }

    // A deadline far past the test's own limit: a run held up by it would make the test time
    // out.
    const ToolRun quick = run_program({std::string(probe_child_path), {"exit", "3"}, {}, ""},
                                      {"failed to spawn probe", "failed to wait on probe"},
                                      {std::chrono::hours(1), false});
    EXPECT_FALSE(quick.killed);
    EXPECT_EQ(quick.exit_code, 3);
}

// A standard output whose reader has gone fails the child's first write (SIGPIPE at its default
// action); one that is a file receives the output, and the run collects none.
TEST(ToolRunnerPosix, StandardOutputCanBeABrokenPipeOrAFile) {
    process::Command broken{std::string(probe_child_path), {"out", "41"}, {}, ""};
    broken.output = {process::StandardOutput::Kind::reader_gone, {}};
    EXPECT_EQ(probe_run(broken).exit_code, 128 + SIGPIPE);

    const SandboxHome home = setup_home();
    const fs::path sink = home.path() / "sink";
    write_file(sink, "");
    process::Command to_file{std::string(probe_child_path), {"out", "414243"}, {}, ""};
    to_file.output = {process::StandardOutput::Kind::file, to_utf8(sink)};
    const ToolRun run = probe_run(to_file);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(read_file(sink), "ABC");
}

} // namespace
} // namespace hook_chain
