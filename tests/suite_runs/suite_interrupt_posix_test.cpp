// The suite in the field, on POSIX: a run interrupted by SIGINT or SIGTERM while every case
// waits for a tool that hangs (fake_zav's hangs_with_grandchild, whose tool runs each leave a
// grandchild holding the outputs) or for the outputs of a tool whose grandchild escaped its
// group (grandchild_escapes_holding_pipes), and a run whose console reader goes away early. Either
// way no sandbox home and no tool process outlives the suite, and the exit status tells the truth.
#include "suite_runs/suite_runs.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace hook_chain::faults {
namespace {

namespace fs = std::filesystem;

// Every case of the suite; with as many threads, each hangs in a tool run at once.
constexpr int case_count = 7;

// Whether the process is alive: it exists and is not a zombie that nobody has reaped yet (an
// orphan is reaped by whichever process adopts it, which may take a moment or never come).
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

// Waits generously for the processes to end and returns those that did not, which are then
// killed, so that a failed test leaves nothing behind.
std::vector<pid_t> left_running(const std::vector<pid_t>& pids) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<pid_t> running_ones = pids;
    while (true) {
        std::erase_if(running_ones, [](pid_t pid) { return !running(pid); });
        if (running_ones.empty() || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const pid_t pid : running_ones) {
        ::kill(pid, SIGKILL);
    }
    return running_ones;
}

// The process ids fake_zav's hanging runs recorded, each tool run and its grandchild.
std::vector<pid_t> recorded_pids(const fs::path& file) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    for (long pid = 0; in >> pid;) {
        pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
}

// Waits until every case's tool run has recorded itself, or a generous time has passed.
void wait_for_hanging_runs(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (recorded_pids(file).size() < 2 * case_count &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Holds the suite's process while it runs, so that another thread may signal it.
class SuiteObserver final : public process::ChildObserver {
public:
    void child_started(const process::RunningProcess& child) override {
        std::lock_guard lock(mutex_);
        suite_ = static_cast<pid_t>(child.id());
    }
    void child_done() noexcept override {
        std::lock_guard lock(mutex_);
        suite_.reset();
    }
    // Sends the signal to the suite alone, if it still runs.
    void signal(int number) {
        std::lock_guard lock(mutex_);
        if (suite_) {
            ::kill(*suite_, number);
        }
    }

private:
    std::mutex mutex_;
    std::optional<pid_t> suite_;
};

// The suite's environment for a fault whose tool runs record their ids in `pids` and hold on
// for `hold`.
std::vector<process::EnvVar> hanging_environment(const fs::path& temp, const fs::path& pids,
                                                 std::chrono::milliseconds hold,
                                                 std::string_view fault = "hangs_with_grandchild") {
    std::vector<process::EnvVar> env = temp_directory_environment(temp);
    env.push_back({"HOOK_CHAIN_FAKE_FAULT", std::string(fault)});
    env.push_back({"HOOK_CHAIN_FAKE_PIDS", pids.string()});
    env.push_back({"HOOK_CHAIN_FAKE_HOLD_MS", std::to_string(hold.count())});
    return env;
}

// Runs the whole suite, every case on a thread of its own, and sends it the signal once every
// case's tool run has recorded itself in `pids`.
process::Outcome run_interrupted(const std::vector<process::EnvVar>& env, const fs::path& pids,
                                 int signal) {
    SuiteObserver suite;
    std::thread sender([&] {
        wait_for_hanging_runs(pids);
        suite.signal(signal); // also when they never came, so that the run ends
    });
    process::Outcome outcome = process::run_process(
        {fault_suite_path(), {"--test-threads", std::to_string(case_count)}, env, {}}, &suite);
    sender.join();
    return outcome;
}

struct Interrupt {
    int signal;
    const char* name;
    int status;
};

void PrintTo(const Interrupt& interrupt, std::ostream* out) {
    *out << interrupt.name;
}

class InterruptedSuite : public testing::TestWithParam<Interrupt> {};

TEST_P(InterruptedSuite, EndsItsToolsRemovesTheHomesAndExitsWithTheSignalsStatus) {
    const Interrupt& interrupt = GetParam();
    const ScratchDirectory scratch;
    const fs::path temp = scratch.path() / "tmp";
    fs::create_directory(temp);
    const fs::path pids = scratch.path() / "pids";
    // Far longer than the test waits: the tools end only if the suite ends them.
    const auto env = hanging_environment(temp, pids, std::chrono::minutes(2));
    const process::Outcome outcome = run_interrupted(env, pids, interrupt.signal);

    const std::vector<pid_t> tools = recorded_pids(pids);
    EXPECT_EQ(tools.size(), 2u * case_count) << "not every case was waiting for its tool";
    EXPECT_EQ(left_running(tools), std::vector<pid_t>{}) << "tool processes outlived the suite";
    EXPECT_EQ(outcome.exit_code, interrupt.status) << outcome.stdout_bytes << outcome.stderr_bytes;
    EXPECT_NE(outcome.stdout_bytes.find("\nresult: "), std::string::npos) << "no summary:\n"
                                                                          << outcome.stdout_bytes;
    EXPECT_EQ(entries_of(temp), std::vector<std::string>{}) << "homes were left behind";
}

// Each case's first tool run leaves a grandchild in a session of its own, out of reach of the
// run's end, that holds the run's pipes far longer than this test may take, and then ends as
// usual: the runner waits for the end of the outputs. The interrupt ends the runs; their
// outputs are then waited for only for a short grace, so the suite ends, and this test with
// it, while the grandchildren still hold the pipes (they are killed by their recorded ids).
TEST_P(InterruptedSuite, EndsThoughAGrandchildOutsideTheRunsGroupHoldsItsPipes) {
    const Interrupt& interrupt = GetParam();
    const ScratchDirectory scratch;
    const fs::path temp = scratch.path() / "tmp";
    fs::create_directory(temp);
    const fs::path pids = scratch.path() / "pids";
    const auto env =
        hanging_environment(temp, pids, std::chrono::hours(1), "grandchild_escapes_holding_pipes");
    const process::Outcome outcome = run_interrupted(env, pids, interrupt.signal);

    const std::vector<pid_t> recorded = recorded_pids(pids);
    std::vector<pid_t> holders;
    for (std::size_t i = 1; i < recorded.size(); i += 2) {
        holders.push_back(recorded[i]);
    }
    const bool all_held =
        std::all_of(holders.begin(), holders.end(), [](pid_t pid) { return running(pid); });
    for (const pid_t pid : holders) {
        ::kill(pid, SIGKILL);
    }
    EXPECT_EQ(holders.size(), static_cast<std::size_t>(case_count))
        << "not every case was waiting for its tool's outputs";
    EXPECT_TRUE(all_held) << "a grandchild let go of the pipes before the suite ended";
    EXPECT_EQ(outcome.exit_code, interrupt.status) << outcome.stdout_bytes << outcome.stderr_bytes;
    EXPECT_NE(outcome.stdout_bytes.find("\nresult: "), std::string::npos) << "no summary:\n"
                                                                          << outcome.stdout_bytes;
    EXPECT_EQ(entries_of(temp), std::vector<std::string>{}) << "homes were left behind";
}

std::string interrupt_name(const testing::TestParamInfo<Interrupt>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedSuite,
                         testing::Values(Interrupt{SIGINT, "SIGINT", 130},
                                         Interrupt{SIGTERM, "SIGTERM", 143}),
                         interrupt_name);

// Ctrl-C pressed at a terminal, as a user does: the suite runs on a pseudo-terminal that
// `script` lends it, two cases hang in their tool runs and five wait, and the terminal's
// interrupt character, typed once both runs hang, makes the terminal send SIGINT. The screen
// keeps the verdicts: each cut-short case takes at most three lines (its name, the run that
// was ended and how long it ran), the summary counts every case, and the whole blocks go to
// the JUnit report.
TEST(InterruptAtATerminal, CtrlCLeavesAShortScreenAndTheWholeBlocksInTheReport) {
    const ScratchDirectory scratch;
    const fs::path temp = scratch.path() / "tmp";
    fs::create_directory(temp);
    const fs::path pids = scratch.path() / "pids";
    const fs::path junit = scratch.path() / "report.xml";
    auto env = hanging_environment(temp, pids, std::chrono::minutes(2));
    env.push_back({"SUITE", fault_suite_path()});
    env.push_back({"JUNIT", junit.string()});
    env.push_back({"PIDS", pids.string()});
    env.push_back({"SHELL", "/bin/sh"});
    // Each hanging run records two process ids, the tool's and its grandchild's. The key is
    // pressed also when they never came (after a minute), so that the run ends.
    const std::string typist =
        R"sh(i=0; until [ "$(cat "$PIDS" 2>/dev/null | wc -w)" -ge 4 ] || [ $i -ge 1200 ]; do )sh"
        R"sh(sleep 0.05; i=$((i + 1)); done; printf '\003')sh";
    const std::string suite = R"(exec "$SUITE" --test-threads 2 --junit "$JUNIT")";
    const process::Outcome outcome = process::run_process(
        {"/bin/sh", {"-c", "(" + typist + ") | script -qefc '" + suite + "' /dev/null"}, env, {}});

    std::string screen;
    for (const char c : outcome.stdout_bytes) {
        if (c != '\r') {
            screen += c;
        }
    }
    EXPECT_EQ(outcome.exit_code, 130) << screen << outcome.stderr_bytes;
    EXPECT_NE(screen.find("\nresult: 0 passed, 0 failed, 2 interrupted, 5 not run\n"),
              std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("run: "), std::string::npos) << "a transcript on the screen:\n" << screen;
    // What follows the terminal's echo of the key starts on a line of its own.
    for (std::size_t at = screen.find("^C"); at != std::string::npos;
         at = screen.find("^C", at + 2)) {
        EXPECT_EQ(screen.substr(at, 3), "^C\n") << screen;
    }
    // The cut-short blocks have their own heading; nothing failed.
    EXPECT_NE(screen.find("\ncut short:\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("failures:"), std::string::npos) << screen;
    std::size_t blocks = 0;
    for (std::size_t at = screen.find("\n---- "); at != std::string::npos;
         at = screen.find("\n---- ", at + 1)) {
        ++blocks;
        // Each cut-short case is named twice: on its verdict line and in its block.
        const std::size_t name_at = at + 6;
        const std::string name = screen.substr(name_at, screen.find(" ----", name_at) - name_at);
        std::size_t named = 0;
        for (std::size_t seen = screen.find(name); seen != std::string::npos;
             seen = screen.find(name, seen + name.size())) {
            ++named;
        }
        EXPECT_EQ(named, 2u) << name << " in:\n" << screen;
        const std::size_t end = screen.find("\n\n", at + 1);
        const std::string block = screen.substr(at + 1, end - at);
        EXPECT_LE(std::count(block.begin(), block.end(), '\n'), 3) << block;
        EXPECT_NE(block.find("\nended pid "), std::string::npos) << block;
        EXPECT_NE(block.find("\nafter it ran for "), std::string::npos) << block;
    }
    EXPECT_EQ(blocks, 2u) << screen;

    const std::string xml = read_whole_file(junit);
    EXPECT_NE(xml.find(R"(tests="7" failures="0" errors="2" skipped="5")"), std::string::npos)
        << xml;
    std::size_t transcripts = 0;
    for (std::size_t at = xml.find("<system-out>run: "); at != std::string::npos;
         at = xml.find("<system-out>run: ", at + 1)) {
        ++transcripts;
    }
    EXPECT_EQ(transcripts, 2u) << xml;
    EXPECT_EQ(left_running(recorded_pids(pids)), std::vector<pid_t>{});
    EXPECT_EQ(entries_of(temp), std::vector<std::string>{}) << "homes were left behind";
}

// Runs the suite with its standard output into `head -c 1`, which goes away after one byte,
// and returns the suite's own exit status.
process::Outcome run_into_early_closing_reader(const std::vector<std::string>& args,
                                               const std::vector<process::EnvVar>& env) {
    std::vector<std::string> shell_args = {
        "-c", R"("$@" | head -c 1 >/dev/null; exit "${PIPESTATUS[0]}")", "bash",
        fault_suite_path()};
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    return process::run_process({"/bin/bash", shell_args, env, {}});
}

TEST(ClosedConsole, AReaderThatGoesAwayChangesNeitherTheStatusNorTheCleanUp) {
    const ScratchDirectory scratch;
    const fs::path temp = scratch.path() / "tmp";
    fs::create_directory(temp);
    const fs::path pids = scratch.path() / "pids";
    // The tools hang for a while and then answer nothing, which fails some cases: the reader
    // has long gone when their verdicts are printed.
    const auto env = hanging_environment(temp, pids, std::chrono::milliseconds(1000));
    const std::vector<std::string> args = {"--test-threads", std::to_string(case_count)};

    const process::Outcome read_whole = process::run_process({fault_suite_path(), args, env, {}});
    ASSERT_EQ(read_whole.exit_code, 101) << read_whole.stdout_bytes;
    EXPECT_EQ(entries_of(temp), std::vector<std::string>{});

    const process::Outcome cut_off = run_into_early_closing_reader(args, env);
    EXPECT_EQ(cut_off.exit_code, read_whole.exit_code) << cut_off.stderr_bytes;
    EXPECT_EQ(entries_of(temp), std::vector<std::string>{}) << "homes were left behind";
}

// The lines of a file, counted as they stand (0 when there is none yet).
std::size_t line_count(const fs::path& file) {
    std::ifstream in(file);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
        ++lines;
    }
    return lines;
}

TEST(InterruptedRepeat, ASignalInALaterRoundEndsTheRunWithItsStatusAndNoHomeLeft) {
    const ScratchDirectory scratch;
    const fs::path temp = scratch.path() / "tmp";
    fs::create_directory(temp);
    const fs::path log = scratch.path() / "runs.log";
    std::vector<process::EnvVar> env = temp_directory_environment(temp);
    env.push_back({"HOOK_CHAIN_FAKE_FAULT", ""});
    env.push_back({"HOOK_CHAIN_FAKE_LOG", log.string()});

    // One round, to count the tool runs a round makes; past three rounds' worth of them the run
    // is in its fourth round or later. The rounds would take hours; only the signal ends them.
    const fs::path one_round_log = scratch.path() / "one-round.log";
    std::vector<process::EnvVar> one_round_env = env;
    one_round_env.back().value = one_round_log.string();
    ASSERT_EQ(process::run_process({fault_suite_path(), {}, one_round_env, {}}).exit_code, 0);
    const std::size_t runs_per_round = line_count(one_round_log);
    ASSERT_GT(runs_per_round, 0u);

    SuiteObserver suite;
    std::thread sender([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (line_count(log) <= 3 * runs_per_round &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        suite.signal(SIGTERM);
    });
    const process::Outcome outcome = process::run_process(
        {fault_suite_path(), {"--repeat", "1000000", "--shuffle", "--test-threads", "4"}, env, {}},
        &suite);
    sender.join();

    EXPECT_EQ(outcome.exit_code, 143) << outcome.stdout_bytes << outcome.stderr_bytes;
    const std::string& out = outcome.stdout_bytes;
    EXPECT_NE(out.find("round 4/1000000: test "), std::string::npos) << out;
    EXPECT_NE(out.find("\ninterrupted by SIGTERM\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" of 1000000 rounds run; finished in "), std::string::npos) << out;
    EXPECT_NE(out.find("\nresult: "), std::string::npos) << out;
    EXPECT_EQ(entries_of(temp), std::vector<std::string>{}) << "homes were left behind";
}

} // namespace
} // namespace hook_chain::faults
