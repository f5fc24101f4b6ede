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

std::string format(const char* pattern, double a, double b) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, pattern, a, b);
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

} // namespace

Figure suite_figure(const Settings& settings) {
    // The floor is the chain case alone: its three runs are the suite's critical path when the
    // cases overlap freely. Where this machine cannot overlap them (too few processors, or
    // processes that it cannot start in parallel as fast as one at a time), no scheduler reaches
    // that time, and the floor of a pair is instead the same nine runs done directly, as many at
    // a time as the suite runs them, when that takes longer. Both are measured in every round.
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
    detail += format("; chain alone %.3f ms (suite ÷ that: %.2f)", median(chains) * 1e3,
                     summarise(suites, chains).ratio);
    detail +=
        format("; the 9 runs direct, %.0f at a time: %.3f ms", at_once, median(directs) * 1e3);
    detail += ", the floor in " + std::to_string(direct_binds) + " of " +
              std::to_string(chains.size()) + " rounds";
    return {"suite / floor",
            "hook_chain ÷ the larger of (home, deliver, hook-check, hook-idle, home removed) and "
            "the 9 runs done directly " +
                std::to_string(at_once) + " at a time",
            s.ratio,
            1.20,
            true,
            detail};
}

Figure serial_suite_figure(const Settings& settings) {
    const ChildCommand suite = suite_run(settings, {"--test-threads", "1"});
    const ChildCommand floor = floor_run(settings, {"spread", "1"});
    const PairStats s = interleave(
        pick(settings, 61, 15), 3, [&] { return timed(suite); }, [&] { return timed(floor); });
    return {"serial suite / serial floor",
            "hook_chain --test-threads 1 ÷ the 9 direct runs one after another",
            s.ratio,
            1.10,
            true,
            ms_detail(s)};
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
    return {"integrity suite / floor",
            "hook_chain_integrity ÷ its tool runs done directly, " + std::to_string(at_once) +
                " cases at a time, each as concurrent as in the suite",
            s.ratio,
            1.30,
            true,
            ms_detail(s)};
}

Figure runner_overhead_figure(const Settings& settings) {
    // Many short rounds: a load that comes and goes within a second still hits both alike.
    const std::string rounds = std::to_string(pick(settings, 81, 25));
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
    const std::vector<double> numbers = result_line(result, "runner_overhead");
    return {"runner overhead",
            "Google Benchmark: run_hook_idle ÷ bare posix_spawn + waitpid, trivial helper",
            numbers.at(0),
            1.15,
            true,
            format("%.1f us / %.1f us", numbers.at(1) * 1e6, numbers.at(2) * 1e6)};
}

void drain_figures(const Settings& settings, Figure& throughput, Figure& memory) {
    const ChildCommand runner{settings.bin + "/bench_drain", {"runner"}, {}, {}, {}};
    const ChildCommand cat{settings.bin + "/bench_drain", {"cat"}, {}, {}, {}};
    std::vector<double> runner_rates;
    std::vector<double> cat_rates;
    std::vector<double> peaks;
    const int pairs = pick(settings, 7, 3);
    for (int i = 0; i < pairs; ++i) {
        const ChildResult r = run_child(runner);
        const ChildResult c = run_child(cat);
        if (r.exit_code != 0 || c.exit_code != 0) {
            throw std::runtime_error("bench_drain failed: " + r.err + c.err);
        }
        const std::vector<double> rn = result_line(r, "drain_runner");
        const std::vector<double> cn = result_line(c, "drain_cat");
        runner_rates.push_back(rn.at(1) / rn.at(0));
        cat_rates.push_back(cn.at(1) / cn.at(0));
        peaks.push_back(rn.at(2) / rn.at(1));
    }
    const PairStats s = summarise(runner_rates, cat_rates);
    throughput = {"drain throughput",
                  "runner ÷ `cat > /dev/null`, 256 MiB on each output (bytes per second)",
                  s.ratio,
                  0.60,
                  false,
                  format("%.0f MB/s / %.0f MB/s", s.a / 1e6, s.b / 1e6)};
    const double peak = median(peaks);
    memory = {"drain memory", "peak resident memory of that run ÷ the output size", peak, 2.2,
              true,           format("%.0f MiB / %.0f MiB", peak * 512, 512)};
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
    return {"hook latency", "zav hook-check, nothing pending ÷ /bin/true", s.ratio, 2.5, true,
            ms_detail(s)};
}

Figure busy_spool_figure(const Settings& settings) {
    // One spool of 1,000 messages: made pending again before each drain; the run right after
    // the drain finds the same spool with none pending. Draining ends in a durable commit of the
    // 1,000 rows, which the run with none pending does not make and which no tool can spare:
    // the floor of a round is that run plus the bench's own durable commit of the same rows
    // (the refill), measured in the same round. What remains above it is the tool's own work
    // on the rows: reading, escaping, writing.
    const LatencyHome home(settings.zav, 1000);
    std::vector<double> busy;
    std::vector<double> idle;
    std::vector<double> commits; // the bench's own durable commit of the same 1,000 rows
    std::vector<double> floors;  // idle + commit, per round
    const int pairs = pick(settings, 41, 15);
    for (int i = -3; i < pairs; ++i) {
        const ChildResult drained = run_child(home.hook_check());
        if (drained.exit_code != 0 || drained.out.size() < 1000 * 28) {
            throw std::runtime_error("hook-check did not drain the busy spool: " + drained.err);
        }
        const double idle_seconds = timed(home.hook_check());
        const double commit_start = now_seconds();
        home.refill();
        const double commit_seconds = now_seconds() - commit_start;
        if (i >= 0) {
            busy.push_back(drained.seconds);
            idle.push_back(idle_seconds);
            commits.push_back(commit_seconds);
            floors.push_back(idle_seconds + commit_seconds);
        }
    }
    const PairStats s = summarise(busy, floors);
    return {"hook latency, busy spool",
            "zav hook-check draining 1,000 pending rows ÷ (the same spool with none pending + a "
            "durable commit of the 1,000 rows by the bench)",
            s.ratio,
            1.3,
            true,
            ms_detail(s) + format("; none pending %.3f ms, the commit alone %.3f ms",
                                  median(idle) * 1e3, median(commits) * 1e3)};
}

} // namespace bench
