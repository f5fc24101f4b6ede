// The console report: one line per case as it ends, then a block per failed case, then a
// summary. Every line is flushed as it is written, so that a pipe shows the run as it goes.
#pragma once

#include "harness/reporter.hpp"

#include <iosfwd>

namespace hook_chain::harness {

struct ConsoleStyle {
    bool color = false;           // ok in green, FAILED in red
    bool escape_controls = false; // show control characters of messages escaped (a terminal)
    bool report_time = false;     // each case's time on its line
};

class ConsoleReporter final : public Reporter {
public:
    ConsoleReporter(std::ostream& out, ConsoleStyle style) : out_(out), style_(style) {}

    void run_started(const RunInfo& info) override;
    void round_started(unsigned round) override { round_ = round; }
    void case_started(std::string_view name) override;
    void case_slow(std::string_view name, double threshold_seconds,
                   std::string_view waiting_for) override;
    void case_finished(const CaseResult& result) override;
    void run_finished(const RunSummary& summary) override;

private:
    void write_text(std::string_view text);
    void write_cut_short(const CaseResult& result);
    void write_warnings(const CaseResult& result);
    // "round 3/200: " before each line of a run of several rounds.
    void write_round();

    std::ostream& out_;
    ConsoleStyle style_;
    unsigned rounds_ = 1;
    unsigned round_ = 1;
};

} // namespace hook_chain::harness
