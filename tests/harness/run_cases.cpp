#include "harness/run_cases.hpp"

#include "harness/case_context.hpp"
#include "harness/case_result.hpp"
#include "harness/check.hpp"
#include "harness/console_reporter.hpp"
#include "harness/junit.hpp"
#include "harness/options.hpp"
#include "harness/run_control.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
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
    } else {
        result.verdict = returned ? Verdict::passed : Verdict::failed;
    }
    const bool cut_short =
        context.cut_short() || (result.verdict == Verdict::failed && context.run() != nullptr &&
                                context.run()->interrupted());
    if (cut_short && result.verdict == Verdict::failed) {
        result.verdict = Verdict::interrupted;
    }
    if (result.verdict != Verdict::passed) {
        result.notes = context.take_notes();
    }
    result.kept_homes = context.kept_homes();
    return result;
}

class Reporters {
public:
    void add(Reporter& reporter) { all_.push_back(&reporter); }
    template <typename Call> void each(Call&& call) {
        for (Reporter* reporter : all_) {
            call(*reporter);
        }
    }

private:
    std::vector<Reporter*> all_;
};

struct Setting {
    unsigned threads = 1;
    bool include_ignored = false;
    std::chrono::milliseconds slow_after{};
    std::function<std::optional<Interrupt>()> poll_interrupt;
    std::function<std::thread(std::function<void()>)> start_thread;
};

// Runs every case on a thread of its own, at most `threads` at a time, reports each result as
// it ends, and stops starting cases once the run is interrupted. Results come back in the
// order of `cases`.
std::vector<CaseResult> run_all(std::span<const CaseDescriptor* const> cases,
                                const Setting& setting, RunControl& control, Reporters& reporters) {
    const std::size_t count = cases.size();
    std::vector<CaseResult> results(count);
    for (std::size_t i = 0; i < count; ++i) {
        results[i].name = cases[i]->name;
    }
    std::vector<std::unique_ptr<CaseContext>> contexts(count);
    std::vector<Clock::time_point> started(count);
    std::vector<bool> running_now(count, false);
    std::vector<bool> slow_reported(count, false);
    std::mutex mutex;
    std::condition_variable finished_cv;
    std::deque<std::size_t> finished;
    std::vector<std::thread> workers;
    std::size_t running = 0;
    std::size_t next = 0;
    std::size_t done = 0;

    auto finish = [&](std::size_t index) {
        reporters.each([&](Reporter& r) { r.case_finished(results[index]); });
        ++done;
    };

    std::unique_lock lock(mutex);
    while (done < count) {
        if (!control.interrupted()) {
            if (auto interrupt = setting.poll_interrupt()) {
                lock.unlock();
                control.interrupt(interrupt->reason, interrupt->status);
                lock.lock();
            }
        }
        bool short_of_threads = false;
        while (!control.interrupted() && !short_of_threads && next < count &&
               running < setting.threads) {
            const std::size_t index = next;
            const CaseDescriptor& descriptor = *cases[index];
            if (descriptor.ignored && !setting.include_ignored) {
                ++next;
                results[index].verdict = Verdict::ignored;
                reporters.each([&](Reporter& r) { r.case_started(descriptor.name); });
                finish(index);
                continue;
            }
            contexts[index] = std::make_unique<CaseContext>(&control);
            CaseContext& context = *contexts[index];
            control.attach(context);
            try {
                workers.push_back(setting.start_thread([&, index] {
                    CaseResult result = run_one(*cases[index], *contexts[index]);
                    control.detach(*contexts[index]);
                    std::lock_guard guard(mutex);
                    results[index] = std::move(result);
                    finished.push_back(index);
                    finished_cv.notify_one();
                }));
            } catch (const std::system_error& error) {
                control.detach(context);
                if (running > 0) {
                    // A worker that exists takes the case once it is free.
                    short_of_threads = true;
                    continue;
                }
                if (!workers.empty()) {
                    // Every worker has reported; once they have all exited, their resources
                    // are free for one more try.
                    lock.unlock();
                    for (auto& worker : workers) {
                        worker.join();
                    }
                    lock.lock();
                    workers.clear();
                    continue;
                }
                ++next;
                results[index].verdict = Verdict::failed;
                results[index].kind = "setup";
                results[index].message =
                    std::string("setup failed: start a thread for the case: ") + error.what();
                reporters.each([&](Reporter& r) { r.case_started(descriptor.name); });
                finish(index);
                continue;
            }
            ++next;
            ++running;
            started[index] = Clock::now();
            running_now[index] = true;
            reporters.each([&](Reporter& r) { r.case_started(descriptor.name); });
        }
        if (done == count || (control.interrupted() && running == 0)) {
            break;
        }
        // Wake for a finished case, the next interrupt poll or the next slow-case notice.
        auto wake = Clock::now() + interrupt_poll;
        for (std::size_t i = 0; i < count; ++i) {
            if (running_now[i] && !slow_reported[i]) {
                wake = std::min(wake, started[i] + setting.slow_after);
            }
        }
        finished_cv.wait_until(lock, wake, [&] { return !finished.empty(); });
        while (!finished.empty()) {
            const std::size_t index = finished.front();
            finished.pop_front();
            --running;
            running_now[index] = false;
            finish(index);
        }
        const auto now = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            if (running_now[i] && !slow_reported[i] && now - started[i] >= setting.slow_after) {
                slow_reported[i] = true;
                const double threshold = std::chrono::duration<double>(setting.slow_after).count();
                reporters.each([&](Reporter& r) {
                    r.case_slow(cases[i]->name, threshold, contexts[i]->waiting_for());
                });
            }
        }
    }
    lock.unlock();
    for (auto& worker : workers) {
        worker.join();
    }
    return results;
}

} // namespace

int run_cases(std::string_view suite_name, std::span<const CaseDescriptor> cases,
              const Invocation& invocation, std::ostream& out, std::ostream& err) {
    Options options;
    std::vector<const CaseDescriptor*> selected;
    try {
        options = parse_options(invocation.args);
        if (!options.help && !options.version) {
            selected = select_cases(options, cases);
        }
    } catch (const UsageError& error) {
        err << "error: " << error.message << "\n\n"
            << usage(invocation.program, invocation.tool_path);
        return 2;
    }
    if (options.help) {
        out << usage(invocation.program, invocation.tool_path);
        return 0;
    }
    if (options.version) {
        out << suite_name << ' ' << HOOK_CHAIN_VERSION << '\n'
            << "tool: " << invocation.tool_path << '\n';
        return 0;
    }
    if (options.list) {
        for (const auto* descriptor : selected) {
            out << descriptor->name << ": test\n";
        }
        return 0;
    }
    Setting setting;
    try {
        setting.threads = resolve_threads(options, invocation.threads_setting);
    } catch (const UsageError& error) {
        err << "error: " << error.message << "\n\n"
            << usage(invocation.program, invocation.tool_path);
        return 2;
    }
    setting.include_ignored = options.include_ignored;
    setting.slow_after = invocation.slow_after;
    setting.poll_interrupt = invocation.poll_interrupt
                                 ? invocation.poll_interrupt
                                 : std::function<std::optional<Interrupt>()>(pending_interrupt);
    setting.start_thread =
        invocation.start_thread ? invocation.start_thread : [](std::function<void()> body) {
            return std::thread(body);
        };

    const bool color =
        options.color == ColorChoice::always ||
        (options.color == ColorChoice::automatic && invocation.terminal && !invocation.no_color);
    ConsoleReporter console(out, {color, invocation.terminal, options.report_time});
    std::optional<JunitReporter> junit;
    Reporters reporters;
    if (options.junit_path) {
        junit.emplace(*options.junit_path,
                      JunitSetting{host_name(), std::string(platform_name()), HOOK_CHAIN_VERSION});
        reporters.add(*junit);
    }
    reporters.add(console);

    RunControl control(options.keep_failed, std::string(invocation.tool_path));
    const RunInfo info{suite_name, invocation.tool_path, setting.threads, selected.size(),
                       std::chrono::system_clock::now()};
    const auto start = Clock::now();
    reporters.each([&](Reporter& r) { r.run_started(info); });
    std::vector<CaseResult> results = run_all(selected, setting, control, reporters);
    if (!control.interrupted()) {
        // An interrupt that came as the last case ended still ends the run as interrupted.
        if (auto interrupt = setting.poll_interrupt()) {
            control.interrupt(interrupt->reason, interrupt->status);
        }
    }

    RunSummary summary;
    summary.results = results;
    summary.filtered_out = cases.size() - selected.size();
    summary.seconds = seconds_since(start);
    if (control.interrupted()) {
        summary.interrupted_by = control.reason();
    }
    const bool any_failed = std::ranges::any_of(results, [](const CaseResult& r) {
        return r.verdict == Verdict::failed || r.verdict == Verdict::interrupted;
    });
    int status = any_failed ? 101 : 0;
    if (junit) {
        junit->run_finished(summary);
        if (junit->error()) {
            err << "error: cannot write the JUnit report: " << *junit->error() << '\n';
            status = status == 0 ? 1 : status;
        }
    }
    console.run_finished(summary);
    return control.interrupted() ? control.status() : status;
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
    if (invocation.terminal) {
        enable_terminal_colors();
    }
    const int status = run_cases(suite_name, cases, invocation, std::cout, std::cerr);
    interrupt_handled();
    return status;
}

} // namespace hook_chain::harness
