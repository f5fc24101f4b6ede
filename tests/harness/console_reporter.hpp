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
    // A terminal, which echoes the interrupt key (^C) where its cursor stands: the first line
    // after an interrupt starts on a line of its own.
    bool echoes_interrupt = false;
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
    void run_interrupted(std::string_view reason) override;
    void run_finished(const RunSummary& summary) override;

private:
    void write_text(std::string_view text);
    void write_cut_short(const CaseResult& result);
    void write_warnings(const CaseResult& result);
    // The steps of run_finished, in order.
    void write_block_heading(const CaseResult& result);
    void write_failure_blocks(const RunSummary& summary);
    void write_failed_names(const RunSummary& summary);
    void write_kept_homes(const RunSummary& summary);
    void write_all_warnings(const RunSummary& summary);
    void write_stop(const RunSummary& summary);
    void write_not_started(const RunSummary& summary);
    void write_result(const RunSummary& summary);
    // "round 3/200: " before each line of a run of several rounds.
    void write_round();

    std::ostream& out_;
    ConsoleStyle style_;
    unsigned rounds_ = 1;
    unsigned round_ = 1;
};

} // namespace hook_chain::harness
