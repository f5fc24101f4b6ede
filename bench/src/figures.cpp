#include "figures.hpp"

#include "child_run.hpp"
#include "latency_home.hpp"
#include "stats.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace bench {
namespace {

// Every pattern here formats its numbers as doubles (%f), whatever type the caller holds them in.
template <typename... Numbers> std::string format(const char* pattern, Numbers... numbers) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, pattern, static_cast<double>(numbers)...);
    return buffer;
}

// The milliseconds of two medians.
std::string ms_detail(const PairStats& s) {
    return format("%.3f ms / %.3f ms", s.a * 1e3, s.b * 1e3);
}

// Runs a child and requires exit 0; returns its wall time.
double timed(const ChildCommand& command) {
    const ChildResult result = run_child(command);
    if (result.exit_code != 0) {
        throw std::runtime_error(command.program + " exited " + std::to_string(result.exit_code) +
                                 ": " + result.err + result.out);
    }
    return result.seconds;
}

// The numbers of the line "RESULT NAME ..." that a bench program prints.
std::vector<double> result_line(const ChildResult& result, const std::string& name) {
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("RESULT ");
        if (at == std::string::npos) {
            continue;
        }
        std::istringstream words(line.substr(at));
        std::string tag;
        std::string found;
        words >> tag >> found;
        if (tag == "RESULT" && found == name) {
            std::vector<double> numbers;
            for (double x = 0; words >> x;) {
                numbers.push_back(x);
            }
            return numbers;
        }
    }
    throw std::runtime_error("no RESULT " + name + " line in: " + result.out + result.err);
}

ChildCommand suite_run(const Settings& settings, std::vector<std::string> args) {
    ChildCommand command{
        settings.suite, std::move(args), {}, {{"HOOK_CHAIN_TEST_THREADS", ""}}, {}};
    command.capture = false;
    return command;
}

ChildCommand floor_run(const Settings& settings, std::vector<std::string> args) {
    ChildCommand command{settings.bin + "/bench_floor", std::move(args), {}, {}, {}};
    command.capture = false;
    return command;
}

int pick(const Settings& settings, int full, int quick) {
    return settings.quick ? quick : full;
}

// A figure that is the median of pair ratios, with their spread.
Figure ratio_figure(std::string name, std::string how, const PairStats& s, double goal,
                    bool at_most, std::string detail) {
    Figure f{std::move(name), std::move(how), s.ratio, goal, at_most, std::move(detail)};
    f.low = s.low;
    f.high = s.high;
    return f;
}

} // namespace

void suite_figures(const Settings& settings, Figure& floor_figure, Figure& chain_figure) {
    // The floor is the chain case alone: its three runs are the suite's critical path when the
    // cases overlap freely. Where this machine cannot overlap them (too few processors, or
    // processes that it cannot start in parallel as fast as one at a time), no scheduler reaches
    // that time, and the floor of a pair is instead the same nine runs done directly, as many at
    // a time as the suite runs them, when that takes longer. Both are measured in every round,
    // and the suite against the chain alone is a figure of its own: what the seven cases at
    // once cost beyond the longest of them.
    const unsigned at_once = std::min(settings.processors, 7u);
    const ChildCommand suite = suite_run(settings, {});
    const ChildCommand chain = floor_run(settings, {"chain"});
    const ChildCommand all_direct = floor_run(settings, {"spread", std::to_string(at_once)});
    std::vector<double> suites;
    std::vector<double> chains;
    std::vector<double> directs;
    std::vector<double> floors;
    const int rounds = pick(settings, 41, 15);
    for (int i = -3; i < rounds; ++i) {
        const double a = timed(suite);
        const double b = timed(chain);
        const double c = timed(all_direct);
        if (i >= 0) {
            suites.push_back(a);
            chains.push_back(b);
            directs.push_back(c);
            floors.push_back(std::max(b, c));
        }
    }
    const PairStats s = summarise(suites, floors);
    std::size_t direct_binds = 0; // rounds whose floor was the direct nine runs
    for (std::size_t i = 0; i < chains.size(); ++i) {
        if (directs[i] > chains[i]) {
            ++direct_binds;
        }
    }
    std::string detail = ms_detail(s);
    detail +=
        format("; the 9 runs direct, %.0f at a time: %.3f ms", at_once, median(directs) * 1e3);
    detail += ", the floor in " + std::to_string(direct_binds) + " of " +
              std::to_string(chains.size()) + " rounds";
    floor_figure = ratio_figure(
        "suite / floor",
        "hook_chain ÷ the larger of (home, deliver, hook-check, hook-idle, home removed) and "
        "the 9 runs done directly " +
            std::to_string(at_once) + " at a time",
        s, 1.20, true, detail);
    const PairStats alone = summarise(suites, chains);
    chain_figure = ratio_figure("suite / chain alone",
                                "hook_chain ÷ (home, deliver, hook-check, hook-idle, home "
                                "removed), the same rounds",
                                alone, 1.15, true, ms_detail(alone));
    // The chain alone is a floor only where the seven cases can each have a processor and the
    // machine runs seven tool runs at once as fast as one. On fewer processors the nine runs
    // cannot fit in the time of three however they are scheduled; and where the nine runs done
    // directly, with none of the suite's code, already take longer than the goal allows (their
    // processes' starts, file system changes and durable commits passing one after another
    // through the machine), no suite can meet it. Suite / floor above is the figure that judges
    // the suite's own share there.
    const double direct_over_chain = median(directs) / median(chains);
    if (settings.processors < 7) {
        chain_figure.not_judged =
            std::to_string(settings.processors) + " processors for the 7 cases at once";
    } else if (direct_over_chain > chain_figure.goal) {
        chain_figure.not_judged =
            format("the 9 runs done directly, %.0f at a time, take %.2f x the chain alone here",
                   at_once, direct_over_chain);
    }
}

Figure serial_suite_figure(const Settings& settings) {
    const ChildCommand suite = suite_run(settings, {"--test-threads", "1"});
    const ChildCommand floor = floor_run(settings, {"spread", "1"});
    const PairStats s = interleave(
        pick(settings, 61, 15), 3, [&] { return timed(suite); }, [&] { return timed(floor); });
    return ratio_figure("serial suite / serial floor",
                        "hook_chain --test-threads 1 ÷ the 9 direct runs one after another", s,
                        1.05, true, ms_detail(s));
}

Figure integrity_figure(const Settings& settings) {
    // The suite runs one case per processor (eight at most), and so does the floor. The seed is
    // fixed so that the suite's kills and pauses are the same from round to round; the floor
    // draws its own from the same distributions.
    const unsigned at_once = std::min(settings.processors, 8u);
    ChildCommand suite{settings.integrity_suite,
                       {},
                       {{"HOOK_CHAIN_SEED", "1"}},
                       {{"HOOK_CHAIN_TEST_THREADS", ""}},
                       {}};
    suite.capture = false;
    const ChildCommand floor = floor_run(settings, {"integrity", std::to_string(at_once)});
    const PairStats s = interleave(
        pick(settings, 11, 5), 1, [&] { return timed(suite); }, [&] { return timed(floor); });
    return ratio_figure("integrity suite / floor",
                        "hook_chain_integrity ÷ its tool runs done directly, " +
                            std::to_string(at_once) +
                            " cases at a time, each as concurrent as in the suite",
                        s, 1.30, true, ms_detail(s));
}

Figure runner_overhead_figure(const Settings& settings) {
    // Many short rounds: a load that comes and goes within a second still hits both alike. The
    // round ratios spread widely on a virtual machine (a spawn's time is the hypervisor's as
    // much as ours), so the full run takes enough of them that its median moves little from run
    // to run.
    const std::string rounds = std::to_string(pick(settings, 161, 25));
    const std::string iterations = std::to_string(pick(settings, 60, 40));
    const ChildResult result =
        run_child({settings.bin + "/bench_runner",
                   {"--rounds=" + rounds, "--iterations=" + iterations, "--benchmark_color=false"},
                   {},
                   {},
                   {}});
    if (settings.verbose) {
        std::fputs(result.out.c_str(), stderr);
    }
    if (result.exit_code != 0) {
        throw std::runtime_error("bench_runner failed: " + result.err);
    }
    // ratio, the two medians, the smallest and the largest round ratio, and the ratio of the
    // spawn with the three pipes to the bare one
    const std::vector<double> numbers = result_line(result, "runner_overhead");
    Figure f{"runner overhead",
             "Google Benchmark: run_hook_idle ÷ bare posix_spawn + waitpid, trivial helper",
             numbers.at(0),
             1.10,
             true,
             format("%.1f us / %.1f us; the bare spawn with the three pipes alone %.2f x the "
                    "bare spawn",
                    numbers.at(1) * 1e6, numbers.at(2) * 1e6, numbers.at(5))};
    f.low = numbers.at(3);
    f.high = numbers.at(4);
    return f;
}

namespace {

// Drains of the helper's flood (`kind`: text or blank), the runner's and the bare loop's
// interleaved; the rates in bytes per second and the runner's peak per byte of output.
struct Drains {
    std::vector<double> runner_rates;
    std::vector<double> bare_rates;
    std::vector<double> peaks;
};

Drains measure_drains(const Settings& settings, const std::string& kind, int pairs) {
    const ChildCommand runner{settings.bin + "/bench_drain", {"runner", "256", kind}, {}, {}, {}};
    const ChildCommand bare{settings.bin + "/bench_drain", {"bare", "256", kind}, {}, {}, {}};
    Drains drains;
    for (int i = 0; i < pairs; ++i) {
        // Each side goes first in every other pair, so that neither always meets the machine
        // as the other left it.
        ChildResult r;
        ChildResult b;
        if (i % 2 == 0) {
            r = run_child(runner);
            b = run_child(bare);
        } else {
            b = run_child(bare);
            r = run_child(runner);
        }
        if (r.exit_code != 0 || b.exit_code != 0) {
            throw std::runtime_error("bench_drain failed: " + r.err + b.err);
        }
        const std::vector<double> rn = result_line(r, "drain_runner");
        const std::vector<double> bn = result_line(b, "drain_bare");
        drains.runner_rates.push_back(rn.at(1) / rn.at(0));
        drains.bare_rates.push_back(bn.at(1) / bn.at(0));
        drains.peaks.push_back(rn.at(2) / rn.at(1));
    }
    return drains;
}

std::string rates_detail(const PairStats& s) {
    return format("%.0f MB/s / %.0f MB/s", s.a / 1e6, s.b / 1e6);
}

} // namespace

void drain_figures(const Settings& settings, Figure& throughput, Figure& memory) {
    const Drains drains = measure_drains(settings, "text", pick(settings, 21, 5));
    const PairStats s = summarise(drains.runner_rates, drains.bare_rates);
    throughput = ratio_figure("drain throughput",
                              "runner ÷ a bare poll loop reading both pipes into one buffer, "
                              "256 MiB of text on each output, writer and reader on one processor "
                              "(bytes per second)",
                              s, 0.80, false, rates_detail(s));
    const double peak = median(drains.peaks);
    memory = {"drain memory", "peak resident memory of that run ÷ the output size", peak, 2.2,
              true,           format("%.0f MiB / %.0f MiB", peak * 512, 512)};
    memory.low = *std::min_element(drains.peaks.begin(), drains.peaks.end());
    memory.high = *std::max_element(drains.peaks.begin(), drains.peaks.end());
}

Figure blank_drain_figure(const Settings& settings) {
    // White space only: the runner judges every byte that it leaves out, to the last. That
    // takes about half the time of reading them, a cost that the bare loop does not have and
    // no runner that must judge them can spare, hence a goal of its own.
    const Drains drains = measure_drains(settings, "blank", pick(settings, 21, 5));
    const PairStats s = summarise(drains.runner_rates, drains.bare_rates);
    return ratio_figure("drain throughput, blank",
                        "the same with white space only on both outputs, which the runner "
                        "judges to the last byte",
                        s, 0.50, false, rates_detail(s));
}

// How much each run of the flood figure's tool prints on each output.
constexpr int flood_mib = 1024;

void flood_figures(const Settings& settings, Figure& memory, Figure& report) {
    char folder[] = "/tmp/hook_chain-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    const std::string report_path = std::string(folder) + "/report.xml";
    const ChildResult result = run_child(
        {settings.bin + "/bench_drain",
         {"suite", settings.bin + "/bench_flood_suite", std::to_string(flood_mib), report_path},
         {},
         {},
         {}});
    std::remove(report_path.c_str());
    rmdir(folder);
    if (result.exit_code != 0) {
        throw std::runtime_error("bench_drain suite failed: " + result.err);
    }
    // seconds, console bytes, report bytes, peak resident bytes, the suite's exit status
    const std::vector<double> numbers = result_line(result, "flood_suite");
    if (numbers.at(4) != 101) {
        throw std::runtime_error("the flood suite did not end with failed cases: " + result.out);
    }
    constexpr double mib = 1024.0 * 1024.0;
    const double peak = numbers.at(3) / mib;
    memory = {"flood memory",
              "peak resident memory of the suite, 7 cases each facing 1 GiB on both outputs (MiB)",
              peak,
              300,
              true,
              format("%.0f MiB; %.1f s", peak, numbers.at(0)),
              true};
    const double console = numbers.at(1) / mib;
    const double junit = numbers.at(2) / mib;
    report = {"flood report",
              "the larger of that run's JUnit report and console output (MiB)",
              std::max(console, junit),
              8,
              true,
              format("report %.1f MiB, console %.1f MiB", junit, console),
              true};
}

Figure hook_latency_figure(const Settings& settings) {
    const LatencyHome home(settings.zav, 0);
    ChildCommand truth = home.hook_check();
    truth.program = "/bin/true";
    truth.args.clear();
    const PairStats s = interleave(
        pick(settings, 301, 101), 10, [&] { return timed(home.hook_check()); },
        [&] { return timed(truth); });
    return ratio_figure("hook latency", "zav hook-check, nothing pending ÷ /bin/true", s, 2.5, true,
                        ms_detail(s));
}

Figure busy_spool_figure(const Settings& settings) {
    // One spool of 1,000 messages: made pending again before each drain; the run right after
    // the drain finds the same spool with none pending. Draining ends in a durable commit of the
    // 1,000 rows, which the run with none pending does not make and which no tool can spare:
    // the floor of a round is that run plus the bench's own durable commit of the same rows
    // (the refill). What remains above it is the tool's own work on the rows: reading,
    // escaping, writing. The disk's commit latency drifts, so each drain is set against the
    // mean of the two commits that bracket it, the refill just before it and the one just
    // after: commits and drains interleave as C S D I C S D I C ... (S a run with nothing
    // pending in a spool of its own, not timed), and a drift between two commits moves both
    // sides of the round alike.
    const LatencyHome home(settings.zav, 1000);
    const LatencyHome spacer(settings.zav, 0);
    const auto commit = [&home] {
        const double start = now_seconds();
        home.refill();
        return now_seconds() - start;
    };
    std::vector<double> busy;
    std::vector<double> idle;
    std::vector<double> commits; // the two bracketing commits of the same 1,000 rows, averaged
    std::vector<double> floors;  // idle + commit, per round
    const int pairs = pick(settings, 301, 61);
    double commit_before = commit(); // the spool is pending already; this commits it again
    for (int i = -3; i < pairs; ++i) {
        // A run that writes nothing between the commit and the drain, as the run with none
        // pending lies between the drain and the next commit: neither durable write of the
        // round then meets the disk still busy with the other.
        if (const ChildResult spaced = run_child(spacer.hook_check()); spaced.exit_code != 0) {
            throw std::runtime_error("hook-check failed on an empty spool: " + spaced.err);
        }
        const ChildResult drained = run_child(home.hook_check());
        if (drained.exit_code != 0 || drained.out.size() < 1000 * 28) {
            throw std::runtime_error("hook-check did not drain the busy spool: " + drained.err);
        }
        const double idle_seconds = timed(home.hook_check());
        const double commit_after = commit();
        const double commit_seconds = (commit_before + commit_after) / 2;
        if (i >= 0) {
            busy.push_back(drained.seconds);
            idle.push_back(idle_seconds);
            commits.push_back(commit_seconds);
            floors.push_back(idle_seconds + commit_seconds);
        }
        commit_before = commit_after;
    }
    const PairStats s = summarise(busy, floors);
    return ratio_figure("hook latency, busy spool",
                        "zav hook-check draining 1,000 pending rows ÷ (the same spool with none "
                        "pending + a durable commit of the 1,000 rows by the bench)",
                        s, 1.3, true,
                        ms_detail(s) + format("; none pending %.3f ms, the commit alone %.3f ms",
                                              median(idle) * 1e3, median(commits) * 1e3));
}

} // namespace bench
