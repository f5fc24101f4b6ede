// The outputs of a run. Each format (the console, the JUnit file) is one implementation of
// Reporter; the harness calls them all, from one thread, in this order: run_started, then for
// each round round_started and for each case of it case_started, perhaps case_slow, and
// case_finished, then run_finished.
#pragma once

#include "harness/case_result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

struct RunSummary {
    // Every selected case once, in table order; of a run of several rounds, what they add up
    // to (see RoundTally).
    std::span<const CaseResult> results;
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
    virtual void run_finished(const RunSummary& summary) = 0;
};

} // namespace hook_chain::harness
