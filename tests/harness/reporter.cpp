/*
 * Counts case results by verdict and passes each event of a run on to the added reporters. The
 * calls run one after another on the caller's thread, so a slow reporter holds up those behind it.
 * Reporters are kept as plain pointers and must outlive the run.
 */
#include "harness/reporter.hpp"

namespace hook_chain::harness {

Totals Totals::of(std::span<const CaseResult> results) noexcept {
    Totals totals;
    for (const auto& result : results) {
        // Each result adds to one counter, so the five add up to the number of results.
        switch (result.verdict) {
        case Verdict::passed:
            ++totals.passed;
            break;
        case Verdict::failed:
            ++totals.failed;
            break;
        case Verdict::ignored:
            ++totals.ignored;
            break;
        case Verdict::interrupted:
            ++totals.interrupted;
            break;
        case Verdict::not_run:
            ++totals.not_run;
            break;
        }
    }
    return totals;
}

void Reporters::run_started(const RunInfo& info) {
    for (Reporter* reporter : all_) {
        reporter->run_started(info);
    }
}

void Reporters::round_started(unsigned round) {
    for (Reporter* reporter : all_) {
        reporter->round_started(round);
    }
}

void Reporters::case_started(std::string_view name) {
    for (Reporter* reporter : all_) {
        reporter->case_started(name);
    }
}

void Reporters::case_slow(std::string_view name, double threshold_seconds,
                          std::string_view waiting_for) {
    for (Reporter* reporter : all_) {
        reporter->case_slow(name, threshold_seconds, waiting_for);
    }
}

void Reporters::case_finished(const CaseResult& result) {
    for (Reporter* reporter : all_) {
        reporter->case_finished(result);
    }
}

void Reporters::run_interrupted(std::string_view reason) {
    for (Reporter* reporter : all_) {
        reporter->run_interrupted(reason);
    }
}

void Reporters::run_finished(const RunSummary& summary) {
    for (Reporter* reporter : all_) {
        reporter->run_finished(summary);
        // Asked right after this reporter's own run_finished, and an error does not stop the loop:
        // the remaining reporters still finish.
        if (std::optional<std::string> error = reporter->error()) {
            // The sink may be empty, and it must be called before the move below takes the text.
            if (on_error_) {
                on_error_(*error);
            }
            // The sink hears of each error, but only the first is kept for error().
            if (!error_) {
                error_ = std::move(error);
            }
        }
    }
}

} // namespace hook_chain::harness
