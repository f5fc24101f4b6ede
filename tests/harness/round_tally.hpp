// What a run of several rounds keeps of its cases: one result per case, folded round by round,
// so that the memory a run needs does not grow with its rounds. Of a case's failures only the
// first keeps its message, notes and kept homes; the later ones add to its count.
#pragma once

#include "harness/case.hpp"
#include "harness/case_result.hpp"

#include <span>
#include <string>
#include <vector>

namespace hook_chain::harness {

class RoundTally {
public:
    explicit RoundTally(std::span<const CaseDescriptor* const> selected);

    // Folds the result that the case at `index` of the selection had in `round`. A case
    // failed when any round failed it; else cut short when a round was cut short; else passed
    // when a round ran it; else not run.
    void add(unsigned round, std::size_t index, CaseResult&& result);

    // Whether some round failed some case.
    bool any_failed() const noexcept { return any_failed_; }

    // One result per selected case, in the order of the selection.
    std::span<const CaseResult> results() const noexcept { return results_; }

private:
    std::vector<CaseResult> results_;
    bool any_failed_ = false;
};

// "failed in 3 of 200 rounds, first in round 14", of a result of the tally.
std::string failed_rounds_text(const CaseResult& result);

} // namespace hook_chain::harness
