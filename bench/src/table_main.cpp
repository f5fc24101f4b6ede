// bench_table [--quick] [--verbose] [--only WORD]: measures every figure (or those whose name
// holds WORD) and prints one table.
// Exit status: without --quick, 1 when any figure misses its goal; with --quick (CI), 1 only
// when a figure misses its goal by more than 50 % (a goal of <= G fails above 1.5 G, a goal of
// >= G below 0.5 G), so that noise cannot block a landing while a real regression does; such
// a figure is measured again first, twice at most.
// 2 when a measurement could not be made.
#include "figures.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace {

unsigned available_processors() {
    unsigned count = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        count = std::min(count, static_cast<unsigned>(CPU_COUNT(&set)));
    }
    return std::max(1u, count);
}

bool holds(const bench::Figure& f, double slack) {
    if (!f.not_judged.empty()) {
        return true;
    }
    slack = f.bound ? 0 : slack;
    return f.at_most ? f.value <= f.goal * (1 + slack) : f.value >= f.goal * (1 - slack);
}

std::string goal_text(const bench::Figure& f) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s %.2f", f.at_most ? "<=" : ">=", f.goal);
    return buffer;
}

// The smallest and the largest of the ratios behind the median; a figure measured once has
// none.
std::string spread_text(const bench::Figure& f) {
    if (f.low == 0 && f.high == 0) {
        return "-";
    }
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.2f - %.2f", f.low, f.high);
    return buffer;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN); // a child that exits before reading its input
    bench::Settings settings;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        settings.quick = settings.quick || std::strcmp(argv[i], "--quick") == 0;
        settings.verbose = settings.verbose || std::strcmp(argv[i], "--verbose") == 0;
        if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        }
    }
    settings.bin = BENCH_BIN;
    settings.suite = BENCH_SUITE;
    settings.integrity_suite = BENCH_INTEGRITY_SUITE;
    settings.zav = BENCH_ZAV_EXE;
    settings.processors = available_processors();

    double load_at_start = 0;
    if (getloadavg(&load_at_start, 1) != 1) {
        load_at_start = -1;
    }
    // Each measurement yields one or more figures. In the quick run, one whose figures miss
    // even the CI slack is measured again, twice at most: a burst of the machine's noise (a
    // slow disk for the durable commits, another tenant's load) seldom lasts through three
    // measurements, while a real regression misses every time. The table says how many it took.
    using Measure = std::function<std::vector<bench::Figure>(const bench::Settings&)>;
    struct Named {
        std::vector<std::string> names; // of the figures it yields
        Measure measure;
    };
    const auto single = [](bench::Figure (*measure)(const bench::Settings&)) -> Measure {
        return [measure](const bench::Settings& s) {
            return std::vector{measure(s)};
        };
    };
    const auto pair =
        [](void (*measure)(const bench::Settings&, bench::Figure&, bench::Figure&)) -> Measure {
        return [measure](const bench::Settings& s) {
            bench::Figure first;
            bench::Figure second;
            measure(s, first, second);
            return std::vector{first, second};
        };
    };
    const std::vector<Named> all_measures{
        {{"suite / floor", "suite / chain alone"}, pair(bench::suite_figures)},
        {{"serial suite / serial floor"}, single(bench::serial_suite_figure)},
        {{"integrity suite / floor"}, single(bench::integrity_figure)},
        {{"runner overhead"}, single(bench::runner_overhead_figure)},
        {{"drain throughput", "drain memory"}, pair(bench::drain_figures)},
        {{"drain throughput, blank"}, single(bench::blank_drain_figure)},
        {{"hook latency"}, single(bench::hook_latency_figure)},
        {{"hook latency, busy spool"}, single(bench::busy_spool_figure)},
        {{"flood memory", "flood report"}, pair(bench::flood_figures)},
    };
    std::vector<Measure> measures;
    for (const Named& named : all_measures) {
        if (std::any_of(named.names.begin(), named.names.end(), [&](const std::string& name) {
                return name.find(only) != std::string::npos;
            })) {
            measures.push_back(named.measure);
        }
    }
    if (measures.empty()) {
        std::fprintf(stderr, "bench: no figure's name holds \"%s\"\n", only.c_str());
        return 2;
    }
    const auto beyond_slack = [](const std::vector<bench::Figure>& measured) {
        return std::any_of(measured.begin(), measured.end(),
                           [](const bench::Figure& f) { return !holds(f, 0.5); });
    };
    std::vector<bench::Figure> figures;
    try {
        for (const Measure& measure : measures) {
            std::vector<bench::Figure> measured = measure(settings);
            int attempts = 1;
            while (settings.quick && attempts < 3 && beyond_slack(measured)) {
                measured = measure(settings);
                ++attempts;
            }
            for (bench::Figure& f : measured) {
                if (attempts > 1) {
                    f.detail += "; measured " + std::to_string(attempts) + " times";
                }
                figures.push_back(std::move(f));
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: a measurement failed: %s\n", e.what());
        return 2;
    }

    std::printf("%s run, %u processors, load average %.2f at the start, tool %s\n\n",
                settings.quick ? "quick" : "full", settings.processors, load_at_start,
                settings.zav.c_str());
    std::printf("| figure | how | measured (median) | min - max | goal | holds | medians |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    int status = 0;
    for (const bench::Figure& f : figures) {
        const bool ok = holds(f, 0);
        const bool tolerated = holds(f, 0.5);
        const std::string verdict =
            !f.not_judged.empty()
                ? "not judged: " + f.not_judged
                : (ok ? "yes" : (settings.quick && tolerated ? "no (within CI slack)" : "NO"));
        if (settings.quick ? !tolerated : !ok) {
            status = 1;
        }
        std::printf("| %s | %s | %.2f | %s | %s | %s | %s |\n", f.name.c_str(), f.how.c_str(),
                    f.value, spread_text(f).c_str(), goal_text(f).c_str(), verdict.c_str(),
                    f.detail.c_str());
    }
    std::fflush(stdout);
    return status;
}
