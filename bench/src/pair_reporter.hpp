// A Google Benchmark reporter that prints the usual console table and keeps each run's real
// time per iteration, so that interleaved rounds of two benchmarks can be paired afterwards.
#pragma once

#include <benchmark/benchmark.h>
#include <map>
#include <string>
#include <vector>

namespace bench {

class PairReporter : public benchmark::ConsoleReporter {
public:
    PairReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override;

    // Seconds per iteration of every run whose name starts with `family` + "/", in order.
    std::vector<double> seconds_of(const std::string& family) const;

private:
    std::map<std::string, std::vector<double>> seconds_;
};

} // namespace bench
