// The figures of the table: each measured as the median of interleaved pair ratios against a
// floor measured in the same run.
#pragma once

#include <string>

namespace bench {

struct Settings {
    bool quick = false;
    bool verbose = false;
    std::string bin;             // the bench's programs
    std::string suite;           // hook_chain
    std::string integrity_suite; // hook_chain_integrity
    std::string zav;             // the tool the suite starts
    unsigned processors = 1;
};

struct Figure {
    std::string name;
    std::string how; // what was divided by what
    double value = 0;
    double goal = 0;
    bool at_most = true; // the goal is value <= goal (else value >= goal)
    std::string detail;  // the medians behind the ratio
    // The goal is a bound of its own, not a ratio to a floor: the quick run allows no slack.
    bool bound = false;
    // The smallest and the largest of the ratios whose median `value` is (equal to `value`
    // for a figure measured once).
    double low = 0;
    double high = 0;
    // Why this run cannot judge the figure against its goal (empty: it can). The figure is
    // still measured and shown.
    std::string not_judged{};
};

// The suite against its floor, and against the chain case alone, from the same rounds.
void suite_figures(const Settings& settings, Figure& floor, Figure& chain);
Figure serial_suite_figure(const Settings& settings);
Figure integrity_figure(const Settings& settings);
Figure runner_overhead_figure(const Settings& settings);
// Throughput and memory come from the same drains; the blank throughput from drains of
// output that is white space only.
void drain_figures(const Settings& settings, Figure& throughput, Figure& memory);
Figure blank_drain_figure(const Settings& settings);
Figure hook_latency_figure(const Settings& settings);
Figure busy_spool_figure(const Settings& settings);
// Peak memory and report size come from the same run of the suite against a flooding tool.
void flood_figures(const Settings& settings, Figure& memory, Figure& report);

} // namespace bench
