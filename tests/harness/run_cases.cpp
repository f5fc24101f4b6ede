#include "harness/run_cases.hpp"

#include "harness/case_context.hpp"
#include "harness/case_result.hpp"
#include "harness/check.hpp"
#include "harness/console_reporter.hpp"
#include "harness/junit.hpp"
#include "harness/options.hpp"
#include "harness/report_target.hpp"
#include "harness/round_tally.hpp"
#include "harness/run_control.hpp"
#include "harness/run_order.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <numeric>
#include <system_error>
#include <vector>

namespace hook_chain::harness {
namespace {

using Clock = std::chrono::steady_clock;

// How often the harness looks for an interrupt while cases run.
constexpr auto interrupt_poll = std::chrono::milliseconds(50);

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string_view kind_name(FailureKind kind) {
    switch (kind) {
    case FailureKind::setup:
        return "setup";
    case FailureKind::start:
        return "start";
    case FailureKind::assertion:
        break;
    }
    return "assertion";
}

// Calls the case function and turns its end into a result. The case's own resources are
// released by unwinding before this returns.
CaseResult run_one(const CaseDescriptor& descriptor, CaseContext& context) {
    CaseResult result;
    result.name = descriptor.name;
    const auto start = Clock::now();
    bool returned = false;
    {
        CaseContextScope scope(context);
        try {
            descriptor.function();
            returned = true;
        } catch (CaseFailure& failure) {
            result.message = failure.take_message();
            result.kind = kind_name(failure.kind());
            result.location = location_text(failure.where());
        } catch (const std::exception& error) {
            result.message = error.what();
            result.kind = "exception";
        } catch (...) {
            result.message = "the case threw an exception that is not a std::exception";
            result.kind = "exception";
        }
    }
    result.seconds = seconds_since(start);
    if (descriptor.expected_to_fail) {
        result.verdict = returned ? Verdict::failed : Verdict::passed;
        result.message = returned ? "the case was expected to fail but returned normally" : "";
        result.kind = returned ? "assertion" : "";
        result.location.clear();
    } else {
        result.verdict = returned ? Verdict::passed : Verdict::failed;
    }
    const bool cut_short =
        context.cut_short() || (result.verdict == Verdict::failed && context.run() != nullptr &&
                                context.run()->interrupted());
    if (cut_short && result.verdict == Verdict::failed) {
        result.verdict = Verdict::interrupted;
        if (auto ended = context.ended_child()) {
            result.ended_child = std::move(ended->description);
            result.ended_child_seconds = ended->seconds;
        }
    }
    if (result.verdict != Verdict::passed) {
        result.notes = context.take_notes();
        result.replay = context.take_replay();
    }
    result.kept_homes = context.kept_homes();
    result.warnings = context.warnings();
    return result;
}

struct Setting {
    unsigned threads = 1;
    bool include_ignored = false;
    bool stop_at_failure = false; // start no case once one has failed
    std::chrono::milliseconds slow_after{};
    std::function<std::optional<Interrupt>()> poll_interrupt;
    std::function<std::thread(std::function<void()>)> start_thread;
    // Where the JUnit report goes, when asked for: settled before the run.
    std::optional<ReportTarget> junit;
};

// One selected case on its way through the run.
struct CaseRun {
    const CaseDescriptor* descriptor = nullptr;
    CaseResult result;
    // While the case runs, and after: the context its thread reports to.
    std::unique_ptr<CaseContext> context;
    Clock::time_point started;
    bool running = false; // started and not yet reported
    bool slow_reported = false;
};

// Runs the cases on at most `threads` worker threads at a time, reports each as it ends, and
// stops starting cases once the run is interrupted (or, with stop_at_failure, once a case has
// failed: the running ones finish, the rest are not run). A worker that ends a case takes the
// next one itself, so that the cases of a worker follow one another on one thread, without a
// thread started for each or a wait for the main thread between them; the main thread
// reports the ended cases, looks for interrupts and names the slow cases meanwhile. Every
// reporter call is made under the schedule's lock, from whichever thread.
class Schedule {
public:
    Schedule(std::span<const CaseDescriptor* const> cases, const Setting& setting,
             RunControl& control, Reporter& reporter)
        : setting_(setting), control_(control), reporter_(reporter), runs_(cases.size()) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            runs_[i].descriptor = cases[i];
            runs_[i].result.name = cases[i]->name;
        }
    }
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;

    // The results in the order of the cases; those never started are `not_run`.
    std::vector<CaseResult> run() {
        std::unique_lock lock(mutex_);
        while (done_ < runs_.size()) {
            poll_interrupt(lock);
            start_cases(lock);
            if (done_ == runs_.size() || (stopping() && running_ == 0)) {
                break;
            }
            wait_for_progress(lock);
            report_finished();
            report_slow_cases();
        }
        lock.unlock();
        join_workers();
        std::vector<CaseResult> results;
        results.reserve(runs_.size());
        for (auto& run : runs_) {
            results.push_back(std::move(run.result));
        }
        return results;
    }

private:
    enum class Start {
        started,
        short_of_threads, // no thread now; a running case's end frees one
        retry,            // no thread now; the workers that ended are joined, try again
        failed,           // no thread at all: the case failed as a setup step
    };

    void poll_interrupt(std::unique_lock<std::mutex>& lock) {
        if (control_.interrupted()) {
            return;
        }
        if (auto interrupt = setting_.poll_interrupt()) {
            lock.unlock();
            control_.interrupt(interrupt->reason, interrupt->status);
            lock.lock();
            reporter_.run_interrupted(interrupt->reason);
        }
    }

    // Starts cases in order while threads are free, the run goes on and a thread can be had;
    // an ignored case is reported at once.
    void start_cases(std::unique_lock<std::mutex>& lock) {
        while (!stopping() && next_ < runs_.size() && active_ < setting_.threads) {
            CaseRun& run = runs_[next_];
            if (run.descriptor->ignored && !setting_.include_ignored) {
                ++next_;
                run.result.verdict = Verdict::ignored;
                reporter_.case_started(run.descriptor->name);
                finish(run);
                continue;
            }
            const Start start = start_worker(run, lock);
            if (start == Start::short_of_threads) {
                return;
            }
            if (start == Start::retry) {
                continue;
            }
            ++next_;
            if (start == Start::failed) {
                reporter_.case_started(run.descriptor->name);
                finish(run);
            }
        }
    }

    // Marks `run` as running, with its context attached to the run's control. Under the lock.
    void begin(CaseRun& run) {
        run.context = std::make_unique<CaseContext>(&control_);
        control_.attach(*run.context);
        ++active_;
        ++running_;
        run.started = Clock::now();
        run.running = true;
    }

    // A new worker thread, which starts with `run`.
    Start start_worker(CaseRun& run, std::unique_lock<std::mutex>& lock) {
        begin(run);
        try {
            workers_.push_back(setting_.start_thread([this, &run] { work(&run); }));
        } catch (const std::system_error& error) {
            control_.detach(*run.context);
            --active_;
            --running_;
            run.running = false;
            return after_thread_shortage(run, error, lock);
        }
        reporter_.case_started(run.descriptor->name);
        return Start::started;
    }

    // The system gave no thread for the case. While cases run, one of theirs takes it once it
    // is free; when none runs, the workers that ended are joined to free their resources for
    // one more try; when there are none either, the case fails as a setup step.
    Start after_thread_shortage(CaseRun& run, const std::system_error& error,
                                std::unique_lock<std::mutex>& lock) {
        if (running_ > 0) {
            return Start::short_of_threads;
        }
        if (!workers_.empty()) {
            lock.unlock();
            join_workers();
            lock.lock();
            return Start::retry;
        }
        run.result.verdict = Verdict::failed;
        run.result.kind = "setup";
        run.result.message =
            std::string("setup failed: start a thread for the case: ") + error.what();
        return Start::failed;
    }

    // The body of a worker thread: its first case, then each next one while there is one it
    // may take.
    void work(CaseRun* run) {
        while (run != nullptr) {
            CaseResult result = run_one(*run->descriptor, *run->context);
            control_.detach(*run->context);
            std::lock_guard guard(mutex_);
            run->result = std::move(result);
            failed_ = failed_ || run->result.verdict == Verdict::failed;
            --active_;
            finished_.push_back(run);
            finished_cv_.notify_one();
            run = take_next();
        }
    }

    // The next case for a worker that has just ended one: none once the run stops, when all
    // are started, or when the next is ignored (the main thread reports that one). Under the
    // lock.
    CaseRun* take_next() {
        if (stopping() || next_ >= runs_.size() || active_ >= setting_.threads) {
            return nullptr;
        }
        CaseRun& run = runs_[next_];
        if (run.descriptor->ignored && !setting_.include_ignored) {
            return nullptr;
        }
        ++next_;
        begin(run);
        reporter_.case_started(run.descriptor->name);
        return &run;
    }

    // Until a case ends, the next interrupt poll or the next slow-case notice is due.
    void wait_for_progress(std::unique_lock<std::mutex>& lock) {
        auto wake = Clock::now() + interrupt_poll;
        for (const auto& run : runs_) {
            if (run.running && !run.slow_reported) {
                wake = std::min(wake, run.started + setting_.slow_after);
            }
        }
        finished_cv_.wait_until(lock, wake, [&] { return !finished_.empty(); });
    }

    void report_finished() {
        while (!finished_.empty()) {
            CaseRun& run = *finished_.front();
            finished_.pop_front();
            --running_;
            run.running = false;
            finish(run);
        }
    }

    // One notice for each case that has run longer than the setting, naming what it waits for.
    void report_slow_cases() {
        const auto now = Clock::now();
        const double threshold = std::chrono::duration<double>(setting_.slow_after).count();
        for (auto& run : runs_) {
            if (run.running && !run.slow_reported && now - run.started >= setting_.slow_after) {
                run.slow_reported = true;
                reporter_.case_slow(run.descriptor->name, threshold, run.context->waiting_for());
            }
        }
    }

    void finish(CaseRun& run) {
        reporter_.case_finished(run.result);
        failed_ = failed_ || run.result.verdict == Verdict::failed;
        ++done_;
    }

    bool stopping() const {
        return control_.interrupted() || (setting_.stop_at_failure && failed_);
    }

    void join_workers() {
        for (auto& worker : workers_) {
            worker.join();
        }
        workers_.clear();
    }

    const Setting& setting_;
    RunControl& control_;
    Reporter& reporter_;
    std::vector<CaseRun> runs_; // never resized: the workers hold on to their records
    std::mutex mutex_;          // guards the runs' records, the counts and finished_
    std::condition_variable finished_cv_;
    std::deque<CaseRun*> finished_;
    std::vector<std::thread> workers_;
    std::size_t active_ = 0;  // cases a worker is running now
    std::size_t running_ = 0; // cases started and not yet reported
    std::size_t next_ = 0;
    std::size_t done_ = 0;
    bool failed_ = false; // a case that ended has failed
};

struct Rounds {
    RoundTally tally;
    unsigned run = 0;                   // rounds started
    std::optional<Interrupt> interrupt; // what ended the run early, if anything did
    bool stopped_at_failure = false;    // --fail-fast ended the run before its end
};

// Runs the selection round after round, each in table order or, when shuffled, in the next
// order drawn from the seed, until the last round, an interrupt, or with --fail-fast the end
// of a round (of a run of one round: the moment) in which a case failed.
Rounds run_rounds(std::span<const CaseDescriptor* const> selected, const Options& options,
                  const RunInfo& info, const Setting& setting, Reporter& reporter) {
    Rounds rounds{RoundTally(selected), 0, std::nullopt, false};
    std::optional<RunOrder> order;
    if (info.shuffle_seed) {
        order.emplace(*info.shuffle_seed);
    }
    std::vector<std::size_t> indexes(selected.size());
    std::vector<const CaseDescriptor*> round_cases(selected.size());
    for (unsigned round = 1; round <= info.rounds; ++round) {
        std::iota(indexes.begin(), indexes.end(), std::size_t{0});
        if (order) {
            order->next_round(std::span(indexes));
        }
        for (std::size_t i = 0; i < indexes.size(); ++i) {
            round_cases[i] = selected[indexes[i]];
        }
        ++rounds.run;
        reporter.round_started(round);
        // Homes are kept for the first round that fails only: a hunt of many rounds would
        // otherwise fill the disk with copies of one fault.
        RunControl control(options.keep_failed && !rounds.tally.any_failed(),
                           std::string(info.tool_path));
        std::vector<CaseResult> results = Schedule(round_cases, setting, control, reporter).run();
        if (!control.interrupted()) {
            // An interrupt that came as the last case ended still ends the run as interrupted.
            if (auto interrupt = setting.poll_interrupt()) {
                control.interrupt(interrupt->reason, interrupt->status);
                reporter.run_interrupted(interrupt->reason);
            }
        }
        const bool cut_by_failure =
            std::any_of(results.begin(), results.end(),
                        [](const CaseResult& r) { return r.verdict == Verdict::not_run; });
        for (std::size_t i = 0; i < results.size(); ++i) {
            rounds.tally.add(round, indexes[i], std::move(results[i]));
        }
        if (control.interrupted()) {
            rounds.interrupt = Interrupt{control.reason(), control.status()};
            break;
        }
        if (options.fail_fast && rounds.tally.any_failed()) {
            rounds.stopped_at_failure = round < info.rounds || cut_by_failure;
            break;
        }
    }
    return rounds;
}

// The error and where to read more, without the whole help: the error stays on the screen.
void print_usage_error(const UsageError& error, const Invocation& invocation, std::ostream& err) {
    err << "error: " << error.message << '\n'
        << "Run '" << invocation.program << " --help' for the options.\n";
}

// What --help, --version and --list print, and their exit status; nothing for a run.
std::optional<int> answer_without_running(std::string_view suite_name, const Options& options,
                                          std::span<const CaseDescriptor* const> selected,
                                          const Invocation& invocation, std::ostream& out) {
    if (options.help) {
        out << usage(invocation.program, invocation.tool_path);
        return exit_passed;
    }
    if (options.version) {
        out << suite_name << ' ' << HOOK_CHAIN_VERSION << '\n'
            << "tool: " << invocation.tool_path << '\n';
        return exit_passed;
    }
    if (options.list) {
        for (const auto* descriptor : selected) {
            out << descriptor->name << ": test\n";
        }
        // The count after a blank line, as test runners end their lists: the list reads as
        // whole, and a line reader that takes the "NAME: test" lines skips it.
        out << (selected.empty() ? "" : "\n") << selected.size()
            << (selected.size() == 1 ? " case\n" : " cases\n");
        return exit_passed;
    }
    return std::nullopt;
}

// The run's setting from the options and the invocation's seams. Throws UsageError.
Setting make_setting(const Options& options, const Invocation& invocation) {
    Setting setting;
    setting.threads = resolve_threads(options, invocation.threads_setting);
    if (options.junit_path) {
        try {
            setting.junit.emplace(*options.junit_path);
        } catch (const ReportTargetError& error) {
            throw UsageError{error.message};
        }
    }
    setting.include_ignored = options.include_ignored;
    // A run of one round stops at once at a failure; a run of several finishes the round, so
    // that each round runs whole.
    setting.stop_at_failure = options.fail_fast && options.repeat == 1;
    setting.slow_after = invocation.slow_after;
    setting.poll_interrupt = invocation.poll_interrupt
                                 ? invocation.poll_interrupt
                                 : std::function<std::optional<Interrupt>()>(pending_interrupt);
    setting.start_thread =
        invocation.start_thread ? invocation.start_thread : [](std::function<void()> body) {
            return std::thread(body);
        };
    return setting;
}

ConsoleStyle console_style(const Options& options, const Invocation& invocation) {
    const bool color = options.color == ColorChoice::always ||
                       (options.color == ColorChoice::automatic && invocation.terminal &&
                        !invocation.no_color && !invocation.dumb_terminal);
    return {color, invocation.terminal, options.report_time, invocation.terminal};
}

// Runs the selected cases and reports them; returns the exit status.
int run_selected(std::string_view suite_name, std::size_t table_size,
                 std::span<const CaseDescriptor* const> selected, const Options& options,
                 const Setting& setting, const Invocation& invocation, std::ostream& out,
                 std::ostream& err) {
    bool report_failed = false;
    Reporters reporters([&](const std::string& error) {
        err << "error: " << error << '\n';
        report_failed = true;
    });
    std::optional<JunitReporter> junit;
    if (setting.junit) {
        junit.emplace(*setting.junit,
                      JunitSetting{host_name(), std::string(platform_name()), HOOK_CHAIN_VERSION});
        reporters.add(*junit);
    }
    ConsoleReporter console(out, console_style(options, invocation));
    reporters.add(console);

    std::optional<std::uint64_t> seed;
    if (options.shuffle) {
        seed = options.shuffle_seed ? *options.shuffle_seed : fresh_seed();
    }
    const RunInfo info{suite_name,
                       invocation.tool_path,
                       setting.threads,
                       selected.size(),
                       std::chrono::system_clock::now(),
                       options.repeat,
                       seed};
    const auto start = Clock::now();
    reporters.run_started(info);
    const Rounds rounds = run_rounds(selected, options, info, setting, reporters);

    RunSummary summary;
    summary.results = rounds.tally.results();
    summary.totals = Totals::of(summary.results);
    summary.filtered_out = table_size - selected.size();
    summary.seconds = seconds_since(start);
    if (rounds.interrupt) {
        summary.interrupted_by = rounds.interrupt->reason;
    }
    summary.rounds = options.repeat;
    summary.rounds_run = rounds.run;
    summary.stopped_at_failure = rounds.stopped_at_failure;
    reporters.run_finished(summary);
    if (rounds.interrupt) {
        return rounds.interrupt->status;
    }
    // A signal that came while the reports were written still ends the run with its status;
    // the reports are whole, since a first signal is only recorded.
    if (auto interrupt = setting.poll_interrupt()) {
        return interrupt->status;
    }
    if (summary.totals.any_failed()) {
        return exit_cases_failed;
    }
    return report_failed ? exit_report_not_written : exit_passed;
}

} // namespace

int run_cases(std::string_view suite_name, std::span<const CaseDescriptor> cases,
              const Invocation& invocation, std::ostream& out, std::ostream& err) {
    Options options;
    std::vector<const CaseDescriptor*> selected;
    Setting setting;
    try {
        options = parse_options(invocation.args);
        if (!options.help && !options.version) {
            selected = select_cases(options, cases);
        }
        if (auto status = answer_without_running(suite_name, options, selected, invocation, out)) {
            return *status;
        }
        setting = make_setting(options, invocation);
    } catch (const UsageError& error) {
        print_usage_error(error, invocation, err);
        return exit_usage_error;
    }
    return run_selected(suite_name, cases.size(), selected, options, setting, invocation, out, err);
}

int main(std::string_view suite_name, std::span<const CaseDescriptor> cases,
         std::string_view tool_path, int argc, char** argv) {
    watch_interrupts();
    use_plain_line_ends();
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const char* no_color = std::getenv("NO_COLOR");
    Invocation invocation{argc > 0 ? argv[0] : suite_name, args,
                          std::getenv("HOOK_CHAIN_TEST_THREADS")};
    invocation.tool_path = tool_path;
    invocation.terminal = stdout_is_terminal();
    invocation.no_color = no_color != nullptr && *no_color != '\0';
    const char* term = std::getenv("TERM");
    invocation.dumb_terminal = term != nullptr && std::string_view(term) == "dumb";
    if (invocation.terminal) {
        enable_terminal_colors();
    }
    const int status = run_cases(suite_name, cases, invocation, std::cout, std::cerr);
    interrupt_handled();
    return status;
}

} // namespace hook_chain::harness
