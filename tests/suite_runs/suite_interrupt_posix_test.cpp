// The suite in the field, on POSIX: a run interrupted by SIGINT or SIGTERM while every case
// waits for a tool that hangs (fake_zav's hangs_with_grandchild, whose tool runs each leave a
// grandchild holding the outputs) or for the outputs of a tool whose grandchild escaped its
// group (grandchild_escapes_holding_pipes), and a run whose console reader goes away early. Either
// way no sandbox home and no tool process outlives the suite, and the exit status tells the truth,
// also when more signals follow the first while the suite ends.
#include "suite_runs/suite_runs.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <thread>
#include <unistd.h>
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

// Whether `file` holds at least `runs` recorded tool runs (two process ids each).
bool runs_recorded(const fs::path& file, std::size_t runs) {
    return recorded_pids(file).size() >= 2 * runs;
}

// Holds the suite's process while it runs, so that another thread may signal it.
class SuiteObserver final : public process::ChildObserver {
public:
    void child_started(const process::RunningProcess& child) override {
        std::lock_guard lock(mutex_);
        suite_ = static_cast<pid_t>(child.id());
        changed_.notify_all();
    }
    void child_done() noexcept override {
        std::lock_guard lock(mutex_);
        suite_.reset();
        done_ = true;
        changed_.notify_all();
    }
    // Whether the suite has ended (or could not be started).
    bool ended() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    // Sends the signal to the suite alone, if it still runs. A sender may get here before the
    // run has handed the suite over (the suite's tools can be running by then): it waits.
    void signal(int number) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return suite_.has_value() || done_; });
        if (suite_) {
            ::kill(*suite_, number);
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<pid_t> suite_;
    bool done_ = false;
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

// Waits until `file` holds `runs` recorded tool runs, or the suite has ended without them.
void wait_for_hanging_runs(const fs::path& file, std::size_t runs, SuiteObserver& suite) {
    while (!runs_recorded(file, runs) && !suite.ended()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs the whole suite, every case on a thread of its own, and sends it the signal once every
// case's tool run has recorded itself in `pids`.
process::Outcome run_interrupted(const std::vector<process::EnvVar>& env, const fs::path& pids,
                                 int signal) {
    SuiteObserver suite;
    std::thread sender([&] {
        wait_for_hanging_runs(pids, case_count, suite);
        suite.signal(signal);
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

// A FIFO for the suite's JUnit report. The suite writes the report in place, so it cannot
// finish the report, nor exit, before a reader opens the FIFO: every signal sent before that
// reaches the suite while it is ending its run, however the system schedules it.
class ReportFifo {
public:
    explicit ReportFifo(fs::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) {
            throw std::system_error(errno, std::generic_category(), "mkfifo " + path_.string());
        }
    }
    const fs::path& path() const noexcept { return path_; }

    // Opens the FIFO for reading and reads until its writer closes it.
    std::string read_report() {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        std::string report;
        if (fd >= 0) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
                if (n > 0) {
                    report.append(buffer, static_cast<std::size_t>(n));
                } else if (errno != EINTR) {
                    break;
                }
            }
            ::close(fd);
        }
        read_.store(true);
        return report;
    }

    // Once the suite has gone: lets a read_report that waits for a writer that never came
    // return (with nothing), by opening and closing a writing end while it waits.
    void release_reader() const {
        while (!read_.load()) {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    fs::path path_;
    std::atomic<bool> read_{false};
};

// Signals that follow one another while the suite ends: the first, then each of the others
// `gap` after the one before, from the moment the suite has acted on the first.
struct Burst {
    std::vector<int> signals;
    std::chrono::milliseconds gap;
    int status; // 128 + the first signal
};

// A suite of hanging cases at a number of threads, and the runs that hang once it is in full
// swing: one per case that runs at once.
struct HangingSuite {
    std::string_view name;
    std::string (*path)();
    unsigned threads;
    std::size_t cases;
    std::size_t hanging_runs;
};

struct BurstRow {
    HangingSuite suite;
    Burst burst;
};

std::string signal_text(int number) {
    return number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : "SIGHUP";
}

void PrintTo(const BurstRow& row, std::ostream* out) {
    *out << row.suite.name << " at " << row.suite.threads << " threads:";
    for (const int number : row.burst.signals) {
        *out << ' ' << signal_text(number);
    }
    *out << ", " << row.burst.gap.count() << " ms apart";
}

class SignalBurst : public testing::TestWithParam<BurstRow> {};

// A quick second (or third) Ctrl-C, a SIGTERM after it, a terminal closed while the suite ends:
// whatever follows the first signal leaves the ending as clean as the first alone would, with
// no tool process and no home left, the whole report written, the summary printed and the
// first signal's status. The integrity suite at 16 threads has hundreds of tool runs going.
TEST_P(SignalBurst, EndsTheRunAsCleanlyAsTheFirstSignalAlone) {
    const HangingSuite& hanging = GetParam().suite;
    const Burst& burst = GetParam().burst;
    const ScratchDirectory scratch;
    const fs::path temp = scratch.path() / "tmp";
    fs::create_directory(temp);
    const fs::path pids = scratch.path() / "pids";
    ReportFifo report(scratch.path() / "report.xml");
    const auto env = hanging_environment(temp, pids, std::chrono::minutes(2));

    SuiteObserver suite;
    std::string xml;
    std::thread sender([&] {
        wait_for_hanging_runs(pids, hanging.hanging_runs, suite);
        suite.signal(burst.signals[0]);
        // Signals pending at once are taken lowest number first: the later ones are sent once
        // the suite has taken the first and acted on it, by ending a tool run it waited for.
        const std::vector<pid_t> tools = recorded_pids(pids);
        while (std::all_of(tools.begin(), tools.end(), running) && !suite.ended()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (std::size_t i = 1; i < burst.signals.size(); ++i) {
            std::this_thread::sleep_for(burst.gap);
            suite.signal(burst.signals[i]);
        }
        xml = report.read_report();
    });
    const process::Outcome outcome = process::run_process(
        {hanging.path(),
         {"--test-threads", std::to_string(hanging.threads), "--junit", report.path().string()},
         env,
         {}},
        &suite);
    report.release_reader();
    sender.join();

    const std::vector<pid_t> tools = recorded_pids(pids);
    EXPECT_GE(tools.size(), 2 * hanging.hanging_runs) << "the cases were not waiting for tools";
    EXPECT_EQ(left_running(tools), std::vector<pid_t>{}) << "tool processes outlived the suite";
    // Only the homes: a tool killed as it starts may leave a file of its runtime there (a
    // sanitizer's).
    std::vector<std::string> homes = entries_of(temp);
    std::erase_if(homes, [](const std::string& name) { return !name.starts_with("hook_chain-"); });
    EXPECT_EQ(homes, std::vector<std::string>{}) << "homes were left behind";
    EXPECT_EQ(outcome.exit_code, burst.status) << outcome.stdout_bytes << outcome.stderr_bytes;
    const std::string interrupted_by = "\ninterrupted by " + signal_text(burst.signals[0]) + "\n";
    EXPECT_NE(outcome.stdout_bytes.find(interrupted_by), std::string::npos) << outcome.stdout_bytes;
    EXPECT_NE(outcome.stdout_bytes.find("\nresult: 0 passed, 0 failed, "), std::string::npos)
        << "no summary:\n"
        << outcome.stdout_bytes;
    std::vector<JunitCase> cases;
    EXPECT_NO_THROW(cases = read_junit(xml)) << xml;
    EXPECT_EQ(cases.size(), hanging.cases) << xml;
    EXPECT_TRUE(xml.ends_with("</testsuite>\n") || xml.ends_with("</testsuites>\n")) << xml;
    EXPECT_NE(xml.find("by " + signal_text(burst.signals[0])), std::string::npos) << xml;
}

const HangingSuite faults_at_2{"faults", fault_suite_path, 2, case_count, 2};
const HangingSuite faults_at_16{"faults", fault_suite_path, 16, case_count, case_count};
const HangingSuite integrity_at_16{"integrity", integrity_fault_suite_path, 16,
                                   integrity_case_count, 8};

using std::chrono::milliseconds;
const Burst bursts[] = {
    {{SIGINT, SIGINT}, milliseconds(1), 130},   {{SIGINT, SIGINT}, milliseconds(10), 130},
    {{SIGINT, SIGTERM}, milliseconds(50), 130}, {{SIGTERM, SIGHUP}, milliseconds(5), 143},
    {{SIGHUP, SIGINT}, milliseconds(20), 129},  {{SIGINT, SIGINT, SIGINT}, milliseconds(10), 130},
};

std::vector<BurstRow> burst_rows() {
    std::vector<BurstRow> rows;
    for (const HangingSuite& suite : {faults_at_2, faults_at_16, integrity_at_16}) {
        for (const Burst& burst : bursts) {
            rows.push_back({suite, burst});
        }
    }
    return rows;
}

std::string burst_name(const testing::TestParamInfo<BurstRow>& param) {
    std::string name = std::string(param.param.suite.name) + "_at_" +
                       std::to_string(param.param.suite.threads) + "_threads";
    for (const int number : param.param.burst.signals) {
        name += "_" + signal_text(number);
    }
    return name + "_" + std::to_string(param.param.burst.gap.count()) + "ms_apart";
}

INSTANTIATE_TEST_SUITE_P(AfterTheFirst, SignalBurst, testing::ValuesIn(burst_rows()), burst_name);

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
        while (line_count(log) <= 3 * runs_per_round && !suite.ended()) {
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
