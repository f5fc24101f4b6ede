// The outputs of a run. Each format (the console, the JUnit file) is one implementation of
// Reporter; the harness tells them all through one Reporters, from one thread, in this order:
// run_started, then for each round round_started and for each case of it case_started,
// perhaps case_slow, and case_finished, then run_finished. run_interrupted comes once, as soon
// as the harness has seen the interrupt, before the case_finished of the cases it cuts short.
#pragma once

#include "harness/case_result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hook_chain::harness {

struct RunInfo {
    std::string_view suite_name;
    std::string_view tool_path; // the tool the suite was built to run
    unsigned threads = 1;
    std::size_t selected = 0; // cases to run, the ignored ones included
    std::chrono::system_clock::time_point started;
    unsigned rounds = 1;                       // --repeat
    std::optional<std::uint64_t> shuffle_seed; // when the rounds run in a shuffled order
};

// How many of a run's cases ended each way: counted once, from the results, for every report
// and for the exit status.
struct Totals {
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t ignored = 0;
    std::size_t interrupted = 0; // cut short by the interrupt
    std::size_t not_run = 0;     // not started: the run was interrupted or stopped first

    static Totals of(std::span<const CaseResult> results) noexcept;
    // Whether any case failed or was cut short: the run did not pass.
    bool any_failed() const noexcept { return failed != 0 || interrupted != 0; }
};

struct RunSummary {
    // Every selected case once, in table order; of a run of several rounds, what they add up
    // to (see RoundTally).
    std::span<const CaseResult> results;
    Totals totals; // of `results`
    std::size_t filtered_out = 0;
    double seconds = 0;
    std::optional<std::string> interrupted_by; // what interrupted the run, if anything did
    unsigned rounds = 1;                       // rounds asked for
    unsigned rounds_run = 1;                   // rounds started
    bool stopped_at_failure = false;           // --fail-fast ended the run early
};

class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void run_started(const RunInfo& info) = 0;
    // Round `round` (from 1) of RunInfo::rounds starts.
    virtual void round_started(unsigned round) { static_cast<void>(round); }
    virtual void case_started(std::string_view name) = 0;
    // The case has run longer than `threshold_seconds`; `waiting_for` describes the child
    // program it waits for ("" when none).
    virtual void case_slow(std::string_view name, double threshold_seconds,
                           std::string_view waiting_for) = 0;
    virtual void case_finished(const CaseResult& result) = 0;
    // The run has been interrupted (`reason`, e.g. "SIGINT"): no case starts any more.
    virtual void run_interrupted(std::string_view reason) { static_cast<void>(reason); }
    virtual void run_finished(const RunSummary& summary) = 0;
    // Why this reporter's output could not be written, once run_finished ran; a sentence
    // that names the report, e.g. "cannot write the JUnit report: OPERATION PATH: REASON".
    virtual std::optional<std::string> error() const { return std::nullopt; }
};

// Every reporter of a run as one: each event goes to each of them, in the order they were
// added. A reporter's error is handed on as soon as its run_finished has returned, before the
// next one writes its end of the run.
class Reporters final : public Reporter {
public:
    using ErrorSink = std::function<void(const std::string& error)>;

    explicit Reporters(ErrorSink on_error) : on_error_(std::move(on_error)) {}

    void add(Reporter& reporter) { all_.push_back(&reporter); }

    void run_started(const RunInfo& info) override;
    void round_started(unsigned round) override;
    void case_started(std::string_view name) override;
    void case_slow(std::string_view name, double threshold_seconds,
                   std::string_view waiting_for) override;
    void case_finished(const CaseResult& result) override;
    void run_interrupted(std::string_view reason) override;
    void run_finished(const RunSummary& summary) override;
    // The first error of any of them.
    std::optional<std::string> error() const override { return error_; }

private:
    ErrorSink on_error_;
    std::vector<Reporter*> all_;
    std::optional<std::string> error_;
};

} // namespace hook_chain::harness
