// bench_table [--quick] [--verbose]: measures every figure and prints one table.
// Exit status: without --quick, 1 when any figure misses its goal; with --quick (CI), 1 only
// when a figure misses its goal by more than 50 % (a goal of <= G fails above 1.5 G, a goal of
// >= G below 0.5 G), so that noise cannot block a landing while a real regression does.
// 2 when a measurement could not be made.
#include "figures.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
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
    return f.at_most ? f.value <= f.goal * (1 + slack) : f.value >= f.goal * (1 - slack);
}

std::string goal_text(const bench::Figure& f) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s %.2f", f.at_most ? "<=" : ">=", f.goal);
    return buffer;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN); // a child that exits before reading its input
    bench::Settings settings;
    for (int i = 1; i < argc; ++i) {
        settings.quick = settings.quick || std::strcmp(argv[i], "--quick") == 0;
        settings.verbose = settings.verbose || std::strcmp(argv[i], "--verbose") == 0;
    }
    settings.bin = BENCH_BIN;
    settings.suite = BENCH_SUITE;
    settings.zav = BENCH_ZAV_EXE;
    settings.processors = available_processors();

    double load_at_start = 0;
    if (getloadavg(&load_at_start, 1) != 1) {
        load_at_start = -1;
    }
    std::vector<bench::Figure> figures;
    try {
        using Measure = bench::Figure (*)(const bench::Settings&);
        for (Measure measure :
             {bench::suite_figure, bench::serial_suite_figure, bench::runner_overhead_figure}) {
            figures.push_back(measure(settings));
        }
        bench::Figure throughput;
        bench::Figure memory;
        bench::drain_figures(settings, throughput, memory);
        figures.push_back(throughput);
        figures.push_back(memory);
        figures.push_back(bench::hook_latency_figure(settings));
        figures.push_back(bench::busy_spool_figure(settings));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: a measurement failed: %s\n", e.what());
        return 2;
    }

    std::printf("%s run, %u processors, load average %.2f at the start, tool %s\n\n",
                settings.quick ? "quick" : "full", settings.processors, load_at_start,
                settings.zav.c_str());
    std::printf("| figure | how | measured | goal | holds | medians |\n");
    std::printf("|---|---|---|---|---|---|\n");
    int status = 0;
    for (const bench::Figure& f : figures) {
        const bool ok = holds(f, 0);
        const bool tolerated = holds(f, 0.5);
        const char* verdict =
            ok ? "yes" : (settings.quick && tolerated ? "no (within CI slack)" : "NO");
        if (settings.quick ? !tolerated : !ok) {
            status = 1;
        }
        std::printf("| %s | %s | %.2f | %s | %s | %s |\n", f.name.c_str(), f.how.c_str(), f.value,
                    goal_text(f).c_str(), verdict, f.detail.c_str());
    }
    std::fflush(stdout);
    return status;
}
