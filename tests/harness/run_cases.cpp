#include "run_cases.hpp"

#include "case_context.hpp"
#include "case_result.hpp"
#include "check.hpp"
#include "console.hpp"
#include "junit.hpp"
#include "options.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace hook_chain::harness {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string seconds_text(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2fs", seconds);
    return buffer;
}

// Calls the case function and turns its end into a result. The case's own resources are
// released by unwinding before this returns.
CaseResult run_one(const CaseDescriptor& descriptor) {
    CaseResult result;
    result.name = descriptor.name;
    CaseContext context;
    const auto start = Clock::now();
    bool returned = false;
    {
        CaseContextScope scope(context);
        try {
            descriptor.function();
            returned = true;
        } catch (const CaseFailure& failure) {
            result.message = failure.message();
        } catch (const std::exception& error) {
            result.message = error.what();
        } catch (...) {
            result.message = "the case threw an exception that is not a std::exception";
        }
    }
    result.seconds = seconds_since(start);
    if (descriptor.expected_to_fail) {
        result.verdict = returned ? Verdict::failed : Verdict::passed;
        result.message = returned ? "the case was expected to fail but returned normally" : "";
    } else {
        result.verdict = returned ? Verdict::passed : Verdict::failed;
    }
    if (result.verdict == Verdict::failed) {
        result.notes = context.notes();
    }
    return result;
}

// Runs every case on a thread of its own, at most `threads` at a time, and reports each
// result on `out` as it ends. Results come back in the order of `cases`.
std::vector<CaseResult> run_all(std::span<const CaseDescriptor* const> cases, unsigned threads,
                                bool include_ignored, std::ostream& out) {
    std::vector<CaseResult> results(cases.size());
    std::mutex mutex;
    std::condition_variable finished_cv;
    std::deque<std::size_t> finished;
    std::vector<std::thread> workers;
    std::size_t running = 0;
    std::size_t next = 0;
    std::size_t reported = 0;

    auto report = [&](std::size_t index) {
        const CaseResult& result = results[index];
        const char* word = result.verdict == Verdict::passed   ? "ok"
                           : result.verdict == Verdict::failed ? "FAILED"
                                                               : "ignored";
        out << "test " << result.name << " ... " << word << '\n' << std::flush;
        ++reported;
    };

    std::unique_lock lock(mutex);
    while (reported < cases.size()) {
        while (next < cases.size() && running < threads) {
            const std::size_t index = next++;
            if (cases[index]->ignored && !include_ignored) {
                results[index].name = cases[index]->name;
                report(index);
                continue;
            }
            ++running;
            workers.emplace_back([&, index] {
                CaseResult result = run_one(*cases[index]);
                std::lock_guard guard(mutex);
                results[index] = std::move(result);
                finished.push_back(index);
                finished_cv.notify_one();
            });
        }
        if (reported == cases.size()) {
            break;
        }
        finished_cv.wait(lock, [&] { return !finished.empty(); });
        while (!finished.empty()) {
            report(finished.front());
            finished.pop_front();
            --running;
        }
    }
    lock.unlock();
    for (auto& worker : workers) {
        worker.join();
    }
    return results;
}

void print_failures(const std::vector<CaseResult>& results, std::ostream& out) {
    bool any = false;
    for (const auto& result : results) {
        any = any || result.verdict == Verdict::failed;
    }
    if (!any) {
        return;
    }
    out << "\nfailures:\n";
    for (const auto& result : results) {
        if (result.verdict != Verdict::failed) {
            continue;
        }
        out << "\n---- " << result.name << " ----\n" << result.message << '\n';
        for (const auto& note : result.notes) {
            out << note;
        }
    }
    out << "\nfailures:\n";
    for (const auto& result : results) {
        if (result.verdict == Verdict::failed) {
            out << "    " << result.name << '\n';
        }
    }
}

} // namespace

int run_cases(std::string_view suite_name, std::span<const CaseDescriptor> cases,
              const Invocation& invocation, std::ostream& out, std::ostream& err) {
    Options options;
    unsigned threads = 1;
    try {
        options = parse_options(invocation.args);
        threads = resolve_threads(options, invocation.threads_setting);
    } catch (const UsageError& error) {
        err << "error: " << error.message << "\n\n" << usage(invocation.program);
        return 2;
    }
    if (options.help) {
        out << usage(invocation.program);
        return 0;
    }

    std::vector<const CaseDescriptor*> selected;
    for (const auto& descriptor : cases) {
        if (is_selected(options, descriptor.name)) {
            selected.push_back(&descriptor);
        }
    }
    const std::size_t filtered_out = cases.size() - selected.size();

    if (options.list) {
        for (const auto* descriptor : selected) {
            out << descriptor->name << ": test\n";
        }
        return 0;
    }

    const auto start = Clock::now();
    out << "\nrunning " << selected.size() << (selected.size() == 1 ? " case" : " cases") << '\n';
    const std::vector<CaseResult> results =
        run_all(selected, threads, options.include_ignored, out);
    const double seconds = seconds_since(start);

    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t ignored = 0;
    for (const auto& result : results) {
        passed += result.verdict == Verdict::passed ? 1 : 0;
        failed += result.verdict == Verdict::failed ? 1 : 0;
        ignored += result.verdict == Verdict::ignored ? 1 : 0;
    }
    print_failures(results, out);

    int status = failed == 0 ? 0 : 101;
    if (options.junit_path) {
        std::ofstream file(*options.junit_path, std::ios::binary | std::ios::trunc);
        file << junit_report(suite_name, results, seconds);
        file.close();
        if (!file) {
            err << "error: cannot write the JUnit report to " << *options.junit_path << '\n';
            status = status == 0 ? 1 : status;
        }
    }
    out << '\n'
        << ignored << " ignored, " << filtered_out << " filtered out; finished in "
        << seconds_text(seconds) << '\n'
        << "result: " << passed << " passed, " << failed << " failed\n"
        << std::flush;
    return status;
}

int main(std::string_view suite_name, std::span<const CaseDescriptor> cases, int argc,
         char** argv) {
    use_plain_line_ends();
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const Invocation invocation{argc > 0 ? argv[0] : suite_name, args,
                                std::getenv("HOOK_CHAIN_TEST_THREADS")};
    return run_cases(suite_name, cases, invocation, std::cout, std::cerr);
}

} // namespace hook_chain::harness
