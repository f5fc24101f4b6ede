/*
 * Files each iteration run's seconds per iteration under its benchmark's family, in report order,
 * so series can be paired by index later.
 */
#include "pair_reporter.hpp"

namespace bench {

void PairReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        // Aggregates are no rounds, and zero iterations would spoil the division below.
        if (run.run_type != Run::RT_Iteration || run.iterations == 0) {
            continue;
        }
        const std::string name = run.benchmark_name();
        // "bare_spawn/3" gives "bare_spawn"; a name without a slash stays whole.
        const std::string family = name.substr(0, name.find('/'));
        seconds_[family].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
    }
    ConsoleReporter::ReportRuns(runs);
}

std::vector<double> PairReporter::seconds_of(const std::string& family) const {
    const auto found = seconds_.find(family);
    return found == seconds_.end() ? std::vector<double>{} : found->second;
}

} // namespace bench
