/*
 * Folds the results of several rounds into one CaseResult per selected case. add merges a round's
 * result by position, summing times and counts while the first failure supplies the report;
 * failed_rounds_text then words those counts.
 */
#include "harness/round_tally.hpp"

namespace hook_chain::harness {
namespace {

// Takes over what a failure or a cut short run reports about the case.
void take_report(CaseResult& into, unsigned round, CaseResult&& from) {
    into.verdict = from.verdict;
    into.message = std::move(from.message);
    into.kind = from.kind;
    into.location = std::move(from.location);
    into.notes = std::move(from.notes);
    into.replay = std::move(from.replay);
    into.kept_homes = std::move(from.kept_homes);
    into.ended_child = std::move(from.ended_child);
    into.ended_child_seconds = from.ended_child_seconds;
    into.round = round;
}

} // namespace

RoundTally::RoundTally(std::span<const CaseDescriptor* const> selected) {
    results_.resize(selected.size());
    for (std::size_t i = 0; i < selected.size(); ++i) {
        results_[i].name = selected[i]->name;
    }
}

// `index` is the case's position in the `selected` list given to the constructor; at() throws for
// one outside it.
void RoundTally::add(unsigned round, std::size_t index, CaseResult&& result) {
    CaseResult& tally = results_.at(index);
    tally.seconds += result.seconds;
    // Of every round, whatever its verdict: each names a home left behind.
    for (auto& warning : result.warnings) {
        tally.warnings.push_back(std::move(warning));
    }
    switch (result.verdict) {
    case Verdict::ignored:
        tally.verdict = Verdict::ignored;
        break;
    case Verdict::passed:
        ++tally.rounds_run;
        // A pass never covers up an earlier failure or interruption.
        if (tally.verdict == Verdict::not_run) {
            tally.verdict = Verdict::passed;
            tally.round = round;
        }
        break;
    case Verdict::failed:
        ++tally.rounds_run;
        ++tally.rounds_failed;
        any_failed_ = true;
        // Later failures only raise the counts. A case that passes, fails, passes and fails keeps
        // round 2's message and reads "failed in 2 of 4 rounds, first in round 2".
        if (tally.verdict != Verdict::failed) {
            take_report(tally, round, std::move(result));
        }
        break;
    case Verdict::interrupted:
        // An interruption replaces a pass but not a failure, and it does not count as a round run.
        if (tally.verdict != Verdict::failed) {
            take_report(tally, round, std::move(result));
        }
        break;
    case Verdict::not_run:
        break;
    }
}

// Meant for a failed tally, where `round` is the first failing round.
std::string failed_rounds_text(const CaseResult& result) {
    return "failed in " + std::to_string(result.rounds_failed) + " of " +
           std::to_string(result.rounds_run) + (result.rounds_run == 1 ? " round" : " rounds") +
           ", first in round " + std::to_string(result.round);
}

} // namespace hook_chain::harness
