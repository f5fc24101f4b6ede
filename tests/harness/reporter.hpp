// The outputs of a run. Each format (the console, the JUnit file) is one implementation of
// Reporter; the harness calls them all, from one thread, in this order: run_started, then for
// each case case_started, perhaps case_slow, and case_finished, then run_finished.
#pragma once

#include "harness/case_result.hpp"

#include <chrono>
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
};

struct RunSummary {
    std::span<const CaseResult> results; // every selected case, in table order
    std::size_t filtered_out = 0;
    double seconds = 0;
    std::optional<std::string> interrupted_by; // what interrupted the run, if anything did
};

class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void run_started(const RunInfo& info) = 0;
    virtual void case_started(std::string_view name) = 0;
    // The case has run longer than `threshold_seconds`; `waiting_for` describes the child
    // program it waits for ("" when none).
    virtual void case_slow(std::string_view name, double threshold_seconds,
                           std::string_view waiting_for) = 0;
    virtual void case_finished(const CaseResult& result) = 0;
    virtual void run_finished(const RunSummary& summary) = 0;
};

} // namespace hook_chain::harness
