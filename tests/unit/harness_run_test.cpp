// The harness under an interrupt, short of threads, with a slow case, and the shape of its
// console and JUnit outputs. Each test hands run_cases a tiny registry of its own and uses
// the harness's seams in place of signals, thread limits and the 60 s notice threshold.
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "harness/run_cases.hpp"
#include "harness/run_order.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <sstream>
#include <streambuf>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace hook_chain::harness {
namespace {

struct HarnessRun {
    int status;
    std::string out;
    std::string err;
};

HarnessRun run(std::span<const CaseDescriptor> registry, std::vector<std::string_view> args,
               Invocation invocation = {}) {
    std::ostringstream out;
    std::ostringstream err;
    invocation.program = "unit";
    invocation.args = args;
    const int status = run_cases("unit", registry, invocation, out, err);
    return {status, out.str(), err.str()};
}

constexpr CaseDescriptor make(std::string_view name, void (*function)()) {
    return {name, "unit", 1, 4, 1, 4, false, false, CaseKind::unit, function};
}

bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// --- an interrupt -------------------------------------------------------------------------

// A stand-in for a child program: it "runs" until ended, as a killed tool would.
struct FakeChild {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool ended = false;
    unsigned stop_at = 0; // the line that stops the case

    void run() {
        RunningChild child("pid 42: \"probe\" \"sleep\"", [this] {
            std::lock_guard lock(mutex);
            ended = true;
            cv.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            started = true;
            cv.notify_all();
            cv.wait(lock, [&] { return ended; });
        }
        stop_at = __LINE__ + 1;
        stop_if_interrupted();
        fail("the fake child ended without an interrupt");
    }
    void wait_started() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return started; });
    }
};

FakeChild* waiting_child = nullptr;
std::atomic<int> interrupted_cleanups{0};

struct CountsCleanup {
    ~CountsCleanup() { ++interrupted_cleanups; }
};

void waits_for_child() {
    CountsCleanup cleanup;
    add_note("run: probe sleep\n");
    waiting_child->run();
}
void passes() {}

TEST(HarnessInterrupt, EndsTheRunningChildrenStartsNothingMoreAndExitsWithTheStatus) {
    FakeChild child;
    waiting_child = &child;
    const CaseDescriptor registry[] = {
        make("a_waits", waits_for_child),
        make("b_never_starts", passes),
        make("c_never_starts", passes),
    };
    const auto path = std::filesystem::temp_directory_path() /
                      ("hook_chain_interrupt_" + std::to_string(std::random_device()()) + ".xml");
    const std::string junit = "--junit=" + path.string();
    Invocation invocation;
    invocation.poll_interrupt = [&]() -> std::optional<Interrupt> {
        std::lock_guard lock(child.mutex);
        if (!child.started) {
            return std::nullopt;
        }
        return Interrupt{"SIGTERM", 143};
    };
    // A terminal without colours, which echoes the ^C.
    invocation.terminal = true;
    invocation.dumb_terminal = true;
    const int before = interrupted_cleanups;
    const HarnessRun result = run(registry, {"--test-threads=1", junit}, invocation);
    const std::string xml = read_file(path);
    std::filesystem::remove(path);

    EXPECT_EQ(result.status, 143);
    EXPECT_TRUE(child.ended) << "the running child was not ended";
    EXPECT_EQ(interrupted_cleanups, before + 1) << "the case did not unwind";
    // The first line after the interrupt starts below the terminal's echo of ^C.
    EXPECT_TRUE(has(result.out, "running 3 cases\n\ntest a_waits ... interrupted\n")) << result.out;
    EXPECT_FALSE(has(result.out, "test b_never_starts")) << result.out;
    // On the console the cut-short case has its name, the run that was ended and how long it
    // had run: three lines, so that the verdicts stay on the screen.
    const std::string block = "\n---- a_waits ----\nended pid 42: \"probe\" \"sleep\"\n"
                              "after it ran for ";
    const std::size_t at = result.out.find(block);
    ASSERT_NE(at, std::string::npos) << result.out;
    const std::size_t block_end = result.out.find('\n', at + block.size());
    EXPECT_EQ(result.out.substr(block_end, 2), "\n\n") << result.out;
    EXPECT_FALSE(has(result.out, "run: probe sleep")) << result.out;
    // The cut-short block under its own heading, no failures heading for a run with none
    // failed, and each cut-short name in the summary once: its block names it.
    EXPECT_TRUE(has(result.out, "\ninterrupted by SIGTERM\n\ncut short:\n\n---- a_waits ----\n"))
        << result.out;
    EXPECT_FALSE(has(result.out, "failures:")) << result.out;
    EXPECT_EQ(count_of(result.out.substr(result.out.find("\ninterrupted by")), "a_waits"), 1)
        << result.out;
    EXPECT_TRUE(has(result.out, "\n\nnot started:\n    b_never_starts\n    c_never_starts\n"))
        << result.out;
    EXPECT_TRUE(result.out.ends_with("result: 0 passed, 0 failed, 1 interrupted, 2 not run\n"))
        << result.out;

    // The report has the whole block.
    EXPECT_TRUE(has(xml, "<error type=\"interrupted\" message=\"cut short: the run was "
                         "interrupted by SIGTERM\">cut short: the run was interrupted by SIGTERM\n"
                         "at tests/unit/harness_run_test.cpp:" +
                             std::to_string(child.stop_at) +
                             "</error>\n"
                             "      <system-out>run: probe sleep\n"))
        << xml;
    EXPECT_TRUE(has(xml, "<testcase name=\"b_never_starts\" classname=\"unit." +
                             std::string(platform_name()) +
                             "\" time=\"0.000\">\n"
                             "      <skipped message=\"not started: the run was interrupted\"/>"))
        << xml;
    EXPECT_TRUE(has(xml, "tests=\"3\" failures=\"0\" errors=\"1\" skipped=\"2\"")) << xml;
}

void registers_after_the_interrupt() {
    bool ended = false;
    {
        RunningChild child("pid 7: late", [&] { ended = true; });
        check(ended, "a child registered after the interrupt was not ended at once");
    }
    stop_if_interrupted();
}

TEST(HarnessInterrupt, AChildThatStartsAfterTheInterruptIsEndedAtOnce) {
    std::atomic<bool> case_running{false};
    static std::atomic<bool>* running_flag = nullptr;
    running_flag = &case_running;
    const CaseDescriptor registry[] = {make("late", [] {
        running_flag->store(true);
        // Wait until the harness has seen the interrupt, as a case between two runs would.
        while (!interrupted()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        registers_after_the_interrupt();
    })};
    Invocation invocation;
    invocation.poll_interrupt = [&]() -> std::optional<Interrupt> {
        if (!case_running) {
            return std::nullopt;
        }
        return Interrupt{"SIGINT", 130};
    };
    const HarnessRun result = run(registry, {}, invocation);
    EXPECT_EQ(result.status, 130);
    EXPECT_TRUE(has(result.out, "test late ... interrupted\n")) << result.out;
    EXPECT_TRUE(has(result.out, "\n---- late ----\nended pid 7: late\nafter it ran for "))
        << result.out;
}

// --- threads that cannot be created ---------------------------------------------------------

std::atomic<int> thread_cleanups{0};
void counts_and_passes() {
    ++thread_cleanups;
}

TEST(HarnessThreads, NoThreadAtAllFailsEachCaseAndTheRunStillReports) {
    const CaseDescriptor registry[] = {make("one", counts_and_passes),
                                       make("two", counts_and_passes)};
    Invocation invocation;
    invocation.start_thread = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread");
    };
    const int before = thread_cleanups;
    const HarnessRun result = run(registry, {}, invocation);
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(thread_cleanups, before) << "a case ran without a thread";
    EXPECT_TRUE(has(result.out, "---- one ----\nsetup failed: start a thread for the case: "
                                "thread: Resource temporarily unavailable\n"))
        << result.out;
    EXPECT_TRUE(result.out.ends_with("result: 0 passed, 2 failed\n")) << result.out;
}

TEST(HarnessThreads, ACaseWaitsForAWorkerWhenASecondThreadCannotBeMade) {
    const CaseDescriptor registry[] = {make("one", counts_and_passes),
                                       make("two", counts_and_passes),
                                       make("three", counts_and_passes)};
    // Only one thread can exist at a time: a start while another lives fails.
    auto live = std::make_shared<std::atomic<int>>(0);
    Invocation invocation;
    invocation.start_thread = [live](std::function<void()> body) -> std::thread {
        if (live->fetch_add(1) != 0) {
            live->fetch_sub(1);
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread");
        }
        return std::thread([live, body = std::move(body)] {
            body();
            live->fetch_sub(1);
        });
    };
    const int before = thread_cleanups;
    const HarnessRun result = run(registry, {"--test-threads", "3"}, invocation);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(thread_cleanups, before + 3);
    EXPECT_TRUE(result.out.ends_with("result: 3 passed, 0 failed\n")) << result.out;
}

// --- a slow case ----------------------------------------------------------------------------

// An output that a case can wait on until the harness has written some text to it.
class WatchedOutput : public std::streambuf {
public:
    void wait_for(std::string_view part) {
        std::unique_lock lock(mutex_);
        written_.wait(lock, [&] { return text_.find(part) != std::string::npos; });
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char character = traits_type::to_char_type(c);
            xsputn(&character, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        std::lock_guard lock(mutex_);
        text_.append(data, static_cast<std::size_t>(size));
        written_.notify_all();
        return size;
    }

private:
    std::mutex mutex_;
    std::condition_variable written_;
    std::string text_;
};

// What the slow case and the test share: whether the case has registered its child, and the
// console it waits on.
struct SlowCase {
    WatchedOutput console;
    std::mutex mutex;
    std::condition_variable changed;
    bool registered = false;
};
SlowCase* slow_case = nullptr;

// Registers its child, then runs until the harness has named it as slow.
void slow_with_child() {
    RunningChild child("pid 4242: \"/bin/zav\" \"hook-check\"", [] {});
    {
        std::lock_guard lock(slow_case->mutex);
        slow_case->registered = true;
        slow_case->changed.notify_all();
    }
    slow_case->console.wait_for(" has been running for over ");
}

// The notice is due at once; the case's thread is handed to the harness only once the case has
// registered its child, so the notice always comes after that, however the threads run.
TEST(HarnessSlowCase, IsNamedOnceWithTheRunItWaitsFor) {
    SlowCase state;
    slow_case = &state;
    const CaseDescriptor registry[] = {make("slowpoke", slow_with_child)};
    Invocation invocation;
    invocation.program = "unit";
    invocation.slow_after = std::chrono::milliseconds(0);
    invocation.start_thread = [&state](std::function<void()> body) {
        std::thread thread(std::move(body));
        std::unique_lock lock(state.mutex);
        state.changed.wait(lock, [&] { return state.registered; });
        return thread;
    };
    std::ostream out(&state.console);
    std::ostringstream err;
    const int status = run_cases("unit", registry, invocation, out, err);
    const std::string text = state.console.text();
    EXPECT_EQ(status, 0) << text;
    const std::string notice = "test slowpoke has been running for over 0 seconds\n"
                               "    waiting for pid 4242: \"/bin/zav\" \"hook-check\"\n";
    const auto at = text.find(notice);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(notice, at + 1), std::string::npos) << "named twice";
    EXPECT_LT(at, text.find("test slowpoke ... ok\n"));
}

// --- the console ----------------------------------------------------------------------------

void fails_with_controls() {
    fail("got: \x1b[31mred\rover\x01\ttab\nnext");
}

TEST(HarnessConsole, ColourAndEscapingOnlyWhereAsked) {
    const CaseDescriptor registry[] = {make("good", passes), make("bad", fails_with_controls)};
    struct Row {
        std::vector<std::string_view> args;
        bool terminal;
        bool no_color;
        bool dumb;
        bool colored;
        bool escaped;
    };
    const Row rows[] = {
        {{}, false, false, false, false, false},
        {{}, true, false, false, true, true},
        {{}, true, true, false, false, true},
        {{}, true, false, true, false, true},
        {{"--color", "always"}, true, false, true, true, true},
        {{"--color=never"}, true, false, false, false, true},
        {{"--color", "always"}, false, false, false, true, false},
        {{"--color=auto"}, false, false, false, false, false},
    };
    for (const auto& row : rows) {
        Invocation invocation;
        invocation.terminal = row.terminal;
        invocation.no_color = row.no_color;
        invocation.dumb_terminal = row.dumb;
        const HarnessRun result = run(registry, row.args, invocation);
        const std::string label = "terminal " + std::to_string(row.terminal) + ", args " +
                                  std::to_string(row.args.size());
        EXPECT_EQ(result.status, 101) << label;
        EXPECT_EQ(has(result.out, "test good ... \x1b[32mok\x1b[0m\n"), row.colored) << label;
        EXPECT_EQ(has(result.out, "test bad ... \x1b[31mFAILED\x1b[0m\n"), row.colored) << label;
        EXPECT_EQ(has(result.out, "test good ... ok\n"), !row.colored) << label;
        const std::string_view raw = "got: \x1b[31mred\rover\x01\ttab\nnext\n";
        const std::string_view escaped = "got: \\u{1B}[31mred\\rover\\u{1}\ttab\nnext\n";
        EXPECT_EQ(has(result.out, raw), !row.escaped) << label;
        EXPECT_EQ(has(result.out, escaped), row.escaped) << label;
        EXPECT_TRUE(result.out.ends_with("result: 1 passed, 1 failed\n")) << label;
    }
}

TEST(HarnessConsole, ReportTimeAddsEachCasesTime) {
    const CaseDescriptor registry[] = {make("good", passes), make("bad", fails_with_controls)};
    const HarnessRun timed = run(registry, {"--report-time"});
    for (std::string_view line : {"test good ... ok <", "test bad ... FAILED <"}) {
        const auto at = timed.out.find(line);
        ASSERT_NE(at, std::string::npos) << timed.out;
        const auto end = timed.out.find('\n', at);
        const std::string tail = timed.out.substr(at + line.size(), end - at - line.size());
        // <S.mmms>
        ASSERT_GE(tail.size(), 7u) << tail;
        EXPECT_TRUE(tail.ends_with("s>")) << tail;
        EXPECT_EQ(tail[tail.size() - 6], '.') << tail;
    }
    EXPECT_FALSE(has(run(registry, {}).out, " <0.")) << "times shown without --report-time";
}

TEST(HarnessConsole, VersionAndHelpNameTheTool) {
    const CaseDescriptor registry[] = {make("good", passes)};
    Invocation invocation;
    invocation.tool_path = "/opt/tools/zav";
    const HarnessRun version = run(registry, {"--version"}, invocation);
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("unit ")) << version.out;
    EXPECT_TRUE(version.out.ends_with("\ntool: /opt/tools/zav\n")) << version.out;
    const HarnessRun help = run(registry, {"--help"}, invocation);
    EXPECT_TRUE(has(help.out, "The cases run the tool at /opt/tools/zav.\n")) << help.out;
}

// A stream whose every write fails, as standard output does once its reader has gone.
TEST(HarnessConsole, AFailedOutputStopsPrintingButNotTheRun) {
    std::atomic<int> ran{0};
    static std::atomic<int>* counter = nullptr;
    counter = &ran;
    const CaseDescriptor registry[] = {make("one", [] { ++*counter; }),
                                       make("two", [] { fail("broken"); })};
    std::ostream closed(nullptr);
    std::ostringstream err;
    const std::string_view args[] = {"--test-threads=1"};
    const int status = run_cases("unit", registry, {"unit", args}, closed, err);
    EXPECT_EQ(status, 101);
    EXPECT_EQ(ran, 1);
}

// A signal that arrives once every report has been written, as during the report's rename,
// still gives 128 + N, and the report is whole.
TEST(HarnessInterrupt, ASignalDuringTheFinalWriteGivesItsStatus) {
    const CaseDescriptor registry[] = {make("good", passes)};
    const auto path = std::filesystem::temp_directory_path() /
                      ("hook_chain_late_signal_" + std::to_string(std::random_device()()) + ".xml");
    const std::string junit = "--junit=" + path.string();
    const std::string_view args[] = {junit};
    std::ostringstream out;
    std::ostringstream err;
    Invocation invocation;
    invocation.program = "unit";
    invocation.args = args;
    invocation.poll_interrupt = [&]() -> std::optional<Interrupt> {
        // The console writes its summary after the report is in place.
        if (out.str().find("\nresult: ") == std::string::npos) {
            return std::nullopt;
        }
        return Interrupt{"SIGTERM", 143};
    };
    const int status = run_cases("unit", registry, invocation, out, err);
    const std::string xml = read_file(path);
    std::filesystem::remove(path);
    EXPECT_EQ(status, 143) << out.str() << err.str();
    EXPECT_TRUE(xml.ends_with("</testsuite>\n")) << xml;
    EXPECT_TRUE(has(xml, "<testcase name=\"good\"")) << xml;
}

// --- warnings ------------------------------------------------------------------------------

void passes_with_a_warning() {
    add_warning("could not remove sandbox home /tmp/hook_chain-x: Device or resource busy");
}

TEST(HarnessConsole, AWarningShowsAsTheCaseEndsAndInTheSummaryAndLeavesTheStatus) {
    const CaseDescriptor registry[] = {make("warns", passes_with_a_warning), make("good", passes)};
    const HarnessRun result = run(registry, {"--test-threads=1"});
    EXPECT_EQ(result.status, 0);
    const std::string warning =
        "warning: could not remove sandbox home /tmp/hook_chain-x: Device or resource busy\n";
    EXPECT_TRUE(has(result.out, "test warns ... ok\n" + warning + "test good ... ok\n"))
        << result.out;
    EXPECT_TRUE(has(result.out, "\n\n" + warning + "\n0 ignored, 0 filtered out")) << result.out;
    EXPECT_TRUE(result.out.ends_with("result: 2 passed, 0 failed\n")) << result.out;
}

// --- the JUnit report -----------------------------------------------------------------------

constexpr unsigned fails_long_line = __LINE__ + 2;
void fails_long() {
    fail(std::string(1000, 'x') + "\xC3\xA9 rest of the first line\nsecond line <&>");
}
void fails_setup() {
    fail_setup("create directory /x: Permission denied");
}
void fails_start() {
    fail_start("failed to spawn hook-check: No such file or directory");
}
void throws_other() {
    throw std::runtime_error("plain exception");
}

std::filesystem::path report_path(std::string_view name) {
    return std::filesystem::temp_directory_path() /
           ("hook_chain_" + std::string(name) + "_" + std::to_string(std::random_device()()) +
            ".xml");
}

constexpr unsigned fails_with_replay_line = __LINE__ + 4;
void fails_with_replay() {
    note_replay("seed 1: an earlier choice");
    note_replay("seed 7: this case's choices again");
    check_eq(1, 2);
}
void passes_with_replay() {
    note_replay("seed 8: this case's choices again");
}

// The line that makes a case's choices again ends its failure's text, where readers that leave
// out system-out show it too; the console's block shows it once, among the notes.
TEST(HarnessJunit, AFailureEndsWithTheLineThatReplaysItsChoices) {
    const CaseDescriptor registry[] = {make("replayed", fails_with_replay),
                                       make("passing", passes_with_replay)};
    const auto path = report_path("replay");
    const std::string junit = "--junit=" + path.string();
    const HarnessRun result = run(registry, {junit, "--test-threads=1"});
    const std::string xml = read_file(path);
    std::filesystem::remove(path);
    EXPECT_EQ(result.status, 101);
    EXPECT_TRUE(has(xml, "\n right: 2\nat tests/unit/harness_run_test.cpp:" +
                             std::to_string(fails_with_replay_line) +
                             "\nseed 7: this case's choices again</failure>\n"
                             "      <system-out>seed 1: an earlier choice\n"
                             "seed 7: this case's choices again\n</system-out>"))
        << xml;
    EXPECT_FALSE(has(xml, "seed 8")) << xml;
    EXPECT_EQ(count_of(result.out, "seed 7: this case's choices again\n"), 1) << result.out;
    EXPECT_FALSE(has(result.out, "seed 8")) << result.out;
}

TEST(HarnessJunit, FailuresCarryTheirTypeAShortMessageAndTheWholeText) {
    const CaseDescriptor registry[] = {make("assertion", fails_long), make("setup", fails_setup),
                                       make("start", fails_start), make("other", throws_other),
                                       make("passes", passes)};
    const auto path = report_path("types");
    const std::string junit = "--junit=" + path.string();
    Invocation invocation;
    invocation.tool_path = "/opt/zav";
    EXPECT_EQ(run(registry, {junit, "--test-threads=2"}, invocation).status, 101);
    const std::string xml = read_file(path);
    std::filesystem::remove(path);

    const std::string long_line = std::string(1000, 'x') + "&#xE9; rest of the first line";
    EXPECT_TRUE(has(xml, "<failure type=\"assertion\" message=\"" + std::string(300, 'x') +
                             "...\">" + long_line +
                             "\nsecond line &lt;&amp;&gt;\nat tests/unit/harness_run_test.cpp:" +
                             std::to_string(fails_long_line) + "</failure>"))
        << xml;
    EXPECT_TRUE(has(xml, "<failure type=\"setup\" message=\"setup failed: create directory /x: "
                         "Permission denied\">"))
        << xml;
    EXPECT_TRUE(has(xml, "<failure type=\"start\" message=\"failed to spawn hook-check: No such "
                         "file or directory\">"))
        << xml;
    // An exception that is not a failed check has no location.
    EXPECT_TRUE(has(xml, "<failure type=\"exception\" message=\"plain exception\">plain "
                         "exception</failure>"))
        << xml;
    // The one test suite is the root, with the counts.
    EXPECT_TRUE(
        xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite name=\"unit." +
                        std::string(platform_name()) +
                        ".zav\" tests=\"5\" failures=\"4\" errors=\"0\" skipped=\"0\""))
        << xml;
    EXPECT_FALSE(has(xml, "<testsuites")) << xml;
    EXPECT_TRUE(has(xml, "<property name=\"tool\" value=\"/opt/zav\"/>")) << xml;
    // Named by the suite, the platform and the tool, so that merged reports stay apart.
    const std::string suite = "unit." + std::string(platform_name()) + ".zav";
    EXPECT_TRUE(has(xml, "<testsuite name=\"" + suite + "\" tests=\"5\"")) << xml;
    EXPECT_TRUE(has(xml, "<testcase name=\"passes\" classname=\"" + suite + "\"")) << xml;
    EXPECT_TRUE(has(xml, "<property name=\"threads\" value=\"2\"/>")) << xml;
    EXPECT_TRUE(has(xml, "<property name=\"platform\" value=\"")) << xml;
    const auto stamp = xml.find("timestamp=\"");
    ASSERT_NE(stamp, std::string::npos) << xml;
    // 2026-12-20T08:30:00Z
    const std::string value = xml.substr(stamp + 11, 20);
    EXPECT_EQ(value.size(), 20u);
    EXPECT_EQ(value[4], '-');
    EXPECT_EQ(value[10], 'T');
    EXPECT_EQ(value[19], 'Z');
    EXPECT_TRUE(has(xml, "hostname=\"")) << xml;
}

// The report's directory, which the case below removes while the run goes on.
std::filesystem::path vanishing_directory;
void removes_the_report_directory() {
    std::filesystem::remove_all(vanishing_directory);
}

// A path that worked when the run began but not at its end: exit 1, and the error names the
// file written and the path the user gave.
TEST(HarnessJunit, AReportThatCannotBeWrittenAfterTheRunNamesThePathAndTheReason) {
    const CaseDescriptor registry[] = {make("removes", removes_the_report_directory)};
    vanishing_directory = report_path("vanishing");
    const auto given = vanishing_directory / "report.xml";
    const HarnessRun result = run(registry, {"--junit", given.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(
        has(result.err, "error: cannot write the JUnit report: create " + given.string() + ".tmp-"))
        << result.err;
    EXPECT_TRUE(has(result.err, " (for " + given.string() + "): No such file or directory\n"))
        << result.err;
    EXPECT_TRUE(result.out.ends_with("result: 1 passed, 0 failed\n"));
}

TEST(HarnessJunit, RunsWritingOnePathAtOnceAlwaysLeaveAWholeReport) {
    const CaseDescriptor registry[] = {make("passes", passes), make("fails", fails_long)};
    const auto path = report_path("shared");
    const std::string junit = "--junit=" + path.string();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                run(registry, {junit});
            }
        });
    }
    int reads = 0;
    std::thread reader([&] {
        while (!stop) {
            const std::string xml = read_file(path);
            if (!xml.empty()) {
                ++reads;
                EXPECT_TRUE(xml.starts_with("<?xml ")) << xml.substr(0, 100);
                EXPECT_TRUE(xml.ends_with("</testsuite>\n")) << xml.size();
            }
        }
    });
    for (auto& writer : writers) {
        writer.join();
    }
    stop = true;
    reader.join();
    EXPECT_TRUE(read_file(path).ends_with("</testsuite>\n"));
    std::filesystem::remove(path);
    // Nothing of the temporary files is left beside the report.
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
        EXPECT_FALSE(entry.path().string().starts_with(path.string() + ".tmp")) << entry.path();
    }
}

// --- run controls: --repeat, --fail-fast, --shuffle ------------------------------------------

// The names the cases of a run were called in, in that order.
struct CallLog {
    std::mutex mutex;
    std::vector<std::string> names;

    void add(std::string_view name) {
        std::lock_guard lock(mutex);
        names.emplace_back(name);
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(names, {});
    }
};
CallLog call_log;

template <char Name> void logs() {
    call_log.add(std::string(1, Name));
}

// The "test NAME ... " lines of a console, in order, without their round.
std::vector<std::string> console_order(const std::string& out) {
    std::vector<std::string> names;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("test ");
        const auto end = line.find(" ... ");
        if (at != std::string::npos && end != std::string::npos) {
            names.push_back(line.substr(at + 5, end - at - 5));
        }
    }
    return names;
}

using Order = std::vector<std::string>;

const CaseDescriptor logging_cases[] = {make("a", logs<'a'>), make("b", logs<'b'>),
                                        make("c", logs<'c'>), make("d", logs<'d'>),
                                        make("e", logs<'e'>)};

TEST(RunOrder, IsTheSpecifiedShuffleOfTheSpecifiedEngine) {
    // Fisher-Yates from the top, each place drawn by rejection over std::mt19937_64: computed
    // apart from this code, so that a change to another library's shuffle or distribution (which
    // differ between standard libraries) shows here on every platform.
    std::vector<int> items = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    RunOrder order(42);
    const std::vector<std::vector<int>> expected = {{1, 7, 9, 0, 3, 8, 4, 2, 5, 6},
                                                    {1, 2, 8, 0, 5, 4, 3, 6, 9, 7},
                                                    {0, 2, 5, 1, 6, 7, 4, 3, 8, 9}};
    for (const auto& round : expected) {
        std::vector<int> table = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        order.next_round(std::span(table));
        EXPECT_EQ(table, round);
    }
    // Every bound is met evenly enough that each place takes each item.
    std::mt19937_64 engine(7);
    std::vector<int> seen(6, 0);
    for (int i = 0; i < 6000; ++i) {
        ++seen.at(uniform_below(engine, 6));
    }
    for (int count : seen) {
        EXPECT_GT(count, 800) << "uniform_below(6) is skewed";
    }
    EXPECT_EQ(uniform_below(engine, 1), 0u);
}

// A drawn seed is below 2^53, which a JavaScript reader of the report holds exactly, and still
// drawn over all of that range.
TEST(RunOrder, DrawnSeedsStayBelowTwoToTheFiftyThird) {
    bool high_half = false;
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t seed = fresh_seed();
        EXPECT_LT(seed, std::uint64_t{1} << 53);
        high_half = high_half || seed >= std::uint64_t{1} << 52;
    }
    EXPECT_TRUE(high_half) << "no seed of 1000 at or above 2^52";
}

TEST(RunControls, AShuffleSeedFixesTheRunOrderOfEachRound) {
    call_log.take();
    const HarnessRun first =
        run(logging_cases, {"--shuffle-seed", "2026", "--repeat=3", "--test-threads=1"});
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_TRUE(has(first.out, "\nrunning 5 cases in 3 rounds\n"
                               "shuffled with --shuffle-seed 2026\n"))
        << first.out;
    // With one thread the order drawn is the order run, and the order the console shows.
    const Order drawn = {"e", "c", "d", "a", "b", "c", "d", "a", "b", "e", "d", "b", "c", "e", "a"};
    EXPECT_EQ(call_log.take(), drawn);
    EXPECT_EQ(console_order(first.out), drawn);
    EXPECT_TRUE(has(first.out, "round 1/3: test e ... ok\nround 1/3: test c ... ok\n"))
        << first.out;
    EXPECT_TRUE(has(first.out, "round 3/3: test a ... ok\n")) << first.out;
    EXPECT_TRUE(has(first.out, "; 3 of 3 rounds run; ")) << first.out;
    EXPECT_TRUE(first.out.ends_with("result: 5 passed, 0 failed\n")) << first.out;

    // --shuffle draws a seed and prints it; that seed replays the run's order.
    const HarnessRun drawn_seed = run(logging_cases, {"--shuffle", "--test-threads=1"});
    const Order shuffled = call_log.take();
    const auto at = drawn_seed.out.find("shuffled with --shuffle-seed ");
    ASSERT_NE(at, std::string::npos) << drawn_seed.out;
    const std::string seed =
        drawn_seed.out.substr(at + 29, drawn_seed.out.find('\n', at) - at - 29);
    const std::string replay = "--shuffle-seed=" + seed;
    run(logging_cases, {replay, "--test-threads=1"});
    EXPECT_EQ(call_log.take(), shuffled) << "seed " << seed;
    EXPECT_FALSE(has(drawn_seed.out, "round 1/1")) << "a single round is not marked";

    // Without a shuffle, filters and skips keep the table order in every round.
    run(logging_cases, {"--repeat", "2", "--skip", "c", "--test-threads", "1"});
    EXPECT_EQ(call_log.take(), (Order{"a", "b", "d", "e", "a", "b", "d", "e"}));
}

// Fails in the rounds listed in `flaky_rounds` (its calls counted from 1), each time with a
// note, and keeps a "home" whenever the run keeps the homes of failed cases.
std::atomic<int> flaky_calls{0};
std::vector<int> flaky_rounds;
std::vector<bool> flaky_keeps;
unsigned flaky_fail_line = 0;
void flaky() {
    const int call = ++flaky_calls;
    flaky_keeps.push_back(keeps_failed_homes());
    if (std::find(flaky_rounds.begin(), flaky_rounds.end(), call) == flaky_rounds.end()) {
        return;
    }
    add_note("transcript of call " + std::to_string(call) + "\n");
    if (keeps_failed_homes()) {
        note_kept_home("/tmp/home-of-call-" + std::to_string(call));
    }
    flaky_fail_line = __LINE__ + 1;
    fail("call " + std::to_string(call) + " lost a message");
}

TEST(RunControls, RepeatReportsEachCaseOnceWithItsFirstFailureAndTheRoundsItFailedIn) {
    const CaseDescriptor registry[] = {make("flaky", flaky), make("steady", passes)};
    flaky_calls = 0;
    flaky_rounds = {2, 4};
    flaky_keeps.clear();
    const auto path = report_path("rounds");
    const std::string junit = "--junit=" + path.string();
    const HarnessRun result =
        run(registry, {"--repeat", "5", "--keep-failed", "--test-threads=2", junit});
    const std::string xml = read_file(path);
    std::filesystem::remove(path);

    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(flaky_calls, 5);
    EXPECT_TRUE(has(result.out, "round 2/5: test flaky ... FAILED\n")) << result.out;
    EXPECT_TRUE(has(result.out, "round 3/5: test flaky ... ok\n")) << result.out;
    // The first failure's message, notes and home; the later failure only counts.
    const std::string at = "at tests/unit/harness_run_test.cpp:" + std::to_string(flaky_fail_line);
    EXPECT_TRUE(has(result.out, "---- flaky (round 2) ----\ncall 2 lost a message\n" + at +
                                    "\ntranscript of call 2\nkept home: /tmp/home-of-call-2\n"))
        << result.out;
    EXPECT_FALSE(has(result.out, "call 4")) << result.out;
    EXPECT_TRUE(
        has(result.out, "\nfailures:\n    flaky: failed in 2 of 5 rounds, first in round 2\n"))
        << result.out;
    // Homes are kept in the first failing round only.
    EXPECT_EQ(flaky_keeps, (std::vector<bool>{true, true, false, false, false}));
    EXPECT_TRUE(has(result.out, "\nkept homes:\n    /tmp/home-of-call-2 (flaky)\n")) << result.out;
    EXPECT_TRUE(has(result.out, "; 5 of 5 rounds run; finished in ")) << result.out;
    EXPECT_TRUE(result.out.ends_with("result: 1 passed, 1 failed\n")) << result.out;

    // One testcase per case, the first failure's message and its round, the rounds run.
    EXPECT_TRUE(has(xml, "<testsuite name=\"unit." + std::string(platform_name()) +
                             "\" tests=\"2\" failures=\"1\" errors=\"0\""))
        << xml;
    EXPECT_TRUE(has(xml, "<property name=\"rounds\" value=\"5\"/>")) << xml;
    EXPECT_TRUE(has(xml, "<failure type=\"assertion\" message=\"round 2: call 2 lost a message\">"
                         "failed in 2 of 5 rounds, first in round 2:\ncall 2 lost a message\n" +
                             at +
                             "</failure>\n      <system-out>transcript of call 2\n"
                             "kept home: /tmp/home-of-call-2\n</system-out>"))
        << xml;
    EXPECT_EQ(xml.find("<testcase name=\"flaky\""), xml.rfind("<testcase name=\"flaky\""));
}

void logs_and_fails() {
    call_log.add("b");
    fail("b broke");
}

TEST(RunControls, FailFastStartsNoCaseAfterTheFirstFailureAndLetsTheRunningOnesFinish) {
    const CaseDescriptor registry[] = {make("a", logs<'a'>), make("b", logs_and_fails),
                                       make("c", logs<'c'>), make("d", logs<'d'>)};
    call_log.take();
    // Two threads: a's thread holds its case back until b has failed and b's thread has
    // handed its result over, so that a is still running when the run learns of the failure.
    std::mutex mutex;
    std::condition_variable cv;
    bool failed_case_done = false;
    int thread_number = 0;
    Invocation invocation;
    invocation.start_thread = [&](std::function<void()> body) {
        const int number = ++thread_number;
        return std::thread([&, number, body = std::move(body)] {
            if (number == 1) {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return failed_case_done; });
            }
            body();
            if (number == 2) {
                std::lock_guard lock(mutex);
                failed_case_done = true;
                cv.notify_all();
            }
        });
    };
    const auto path = report_path("fail_fast");
    const std::string junit = "--junit=" + path.string();
    const HarnessRun result = run(registry, {"--fail-fast", "--test-threads=2", junit}, invocation);
    const std::string xml = read_file(path);
    std::filesystem::remove(path);

    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(call_log.take(), (Order{"b", "a"}));
    EXPECT_TRUE(has(result.out, "test a ... ok\n")) << result.out;
    EXPECT_TRUE(has(result.out, "\nstopped by --fail-fast at the first failure\n\n"
                                "not started:\n    c\n    d\n"))
        << result.out;
    // Counted as the report counts them (skipped="2" below).
    EXPECT_TRUE(result.out.ends_with("result: 1 passed, 1 failed, 2 not run\n")) << result.out;
    EXPECT_TRUE(has(xml, "<testcase name=\"c\" classname=\"unit." + std::string(platform_name()) +
                             "\" time=\"0.000\">\n      <skipped message=\"not started: "
                             "--fail-fast stopped the run at a failure\"/>"))
        << xml;
    EXPECT_TRUE(has(xml, "tests=\"4\" failures=\"1\" errors=\"0\" skipped=\"2\"")) << xml;

    // A run without a failure runs everything.
    const HarnessRun green = run(registry, {"--fail-fast", "--skip", "b"});
    EXPECT_EQ(green.status, 0);
    EXPECT_FALSE(has(green.out, "stopped by")) << green.out;
    EXPECT_EQ(call_log.take().size(), 3u);
}

TEST(RunControls, FailFastWithRepeatEndsAtTheEndOfTheFirstFailingRound) {
    const CaseDescriptor registry[] = {make("flaky", flaky), make("a", logs<'a'>),
                                       make("c", logs<'c'>)};
    call_log.take();
    flaky_calls = 0;
    flaky_rounds = {3};
    flaky_keeps.clear();
    const HarnessRun result =
        run(registry, {"--repeat=10", "--fail-fast", "--shuffle", "--test-threads=1"});
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(flaky_calls, 3);
    // The failing round ran whole, whatever its order.
    EXPECT_EQ(call_log.take().size(), 6u);
    EXPECT_TRUE(has(result.out, "\nstopped by --fail-fast after round 3 of 10\n")) << result.out;
    EXPECT_FALSE(has(result.out, "not started:")) << result.out;
    EXPECT_TRUE(has(result.out, "    flaky: failed in 1 of 3 rounds, first in round 3\n"))
        << result.out;
    EXPECT_TRUE(has(result.out, "; 3 of 10 rounds run; ")) << result.out;
    // Each round ran whole: no case went unstarted.
    EXPECT_TRUE(result.out.ends_with("result: 2 passed, 1 failed\n")) << result.out;
}

// Waits in its second call until the run is interrupted, as a case whose tool is ended would.
std::atomic<int> waiter_calls{0};
std::atomic<bool> waiter_waiting{false};
void waits_in_round_two() {
    if (++waiter_calls < 2) {
        return;
    }
    waiter_waiting = true;
    while (!interrupted()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop_if_interrupted();
}

TEST(RunControls, AnInterruptEndsTheRunInWhateverRound) {
    const CaseDescriptor registry[] = {make("a", logs<'a'>), make("waiter", waits_in_round_two),
                                       make("z", logs<'z'>)};
    call_log.take();
    waiter_calls = 0;
    waiter_waiting = false;
    Invocation invocation;
    invocation.poll_interrupt = [&]() -> std::optional<Interrupt> {
        if (!waiter_waiting) {
            return std::nullopt;
        }
        return Interrupt{"SIGINT", 130};
    };
    const HarnessRun result = run(registry, {"--repeat=50", "--test-threads=1"}, invocation);
    EXPECT_EQ(result.status, 130);
    EXPECT_EQ(call_log.take(), (Order{"a", "z", "a"}));
    EXPECT_TRUE(has(result.out, "round 2/50: test waiter ... interrupted\n")) << result.out;
    // Not on a terminal: nothing echoed the interrupt, so no line is left empty for it.
    EXPECT_FALSE(has(result.out, "\n\nround 2/50: test waiter")) << result.out;
    // z ran in round 1: it passed; only a case that never ran is "not started".
    EXPECT_TRUE(has(result.out, "\ninterrupted by SIGINT\n\ncut short:\n\n---- waiter (round 2) "
                                "----\ncut short: the run was interrupted by SIGINT\nafter "))
        << result.out;
    EXPECT_FALSE(has(result.out, "not started:")) << result.out;
    EXPECT_TRUE(has(result.out, "; 2 of 50 rounds run; ")) << result.out;
    EXPECT_TRUE(result.out.ends_with("result: 2 passed, 0 failed, 1 interrupted, 0 not run\n"))
        << result.out;
}

} // namespace
} // namespace hook_chain::harness
