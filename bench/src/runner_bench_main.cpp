// bench_runner [--rounds=N] [--iterations=K] [benchmark flags]: the runner overhead figure.
// Google Benchmark times, in N interleaved rounds of K iterations each,
//   run_hook_idle   the suite's runner starting the trivial helper (its tool path) inside a
//                   case context, payload on a stdin pipe, both outputs drained and decoded;
//   bare_spawn      posix_spawn + waitpid of the same helper with the same argument, no pipes;
//   piped_spawn     the same through the floors' own child run, with the three pipes any
//                   runner of a hook needs: the payload written to the child's standard input,
//                   both outputs read to their ends.
// The last line is "RESULT runner_overhead RATIO A B LOW HIGH PIPED": the median of the round
// ratios of the first two, their medians, in seconds per run, the smallest and largest round
// ratio, and the median round ratio of piped_spawn to bare_spawn: the part of the overhead that
// the pipes alone cost.
#include "child_run.hpp"
#include "harness/case_context.hpp"
#include "harness/run_control.hpp"
#include "pair_reporter.hpp"
#include "runner/tool_runner.hpp"
#include "stats.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

// The run hands the runner the helper as its tool, as a suite's main hands the tool's path.
void run_hook_idle_once(hook_chain::harness::RunControl& run_control,
                        const std::filesystem::path& home) {
    hook_chain::harness::CaseContext context(&run_control);
    hook_chain::harness::CaseContextScope scope(context);
    const hook_chain::ToolRun run = hook_chain::run_hook_idle(home, "bench-session");
    benchmark::DoNotOptimize(run.exit_code);
}

void bare_spawn_once(const std::string& program) {
    char arg0[] = "bench_helper";
    char arg1[] = "hook-idle";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        std::abort();
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
    }
    benchmark::DoNotOptimize(status);
}

int flag_value(int& argc, char** argv, const char* name, int fallback) {
    const std::size_t length = std::strlen(name);
    int value = fallback;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=') {
            value = std::atoi(argv[i] + length + 1);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return value > 0 ? value : fallback;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const int rounds = flag_value(argc, argv, "--rounds", 15);
    const int iterations = flag_value(argc, argv, "--iterations", 200);
    benchmark::Initialize(&argc, argv);

    const std::filesystem::path home = std::filesystem::temp_directory_path();
    const std::string helper(BENCH_HELPER);
    hook_chain::harness::RunControl run_control(false, helper);
    // The same helper run through pipes, with the payload run_hook_idle writes for its session.
    const bench::ChildCommand piped_helper{
        helper, {"hook-idle"}, {}, {}, hook_chain::hook_payload("bench-session", true)};
    for (int r = 0; r < rounds; ++r) {
        const std::string round = "/" + std::to_string(r);
        benchmark::RegisterBenchmark(("run_hook_idle" + round).c_str(),
                                     [&run_control, home](benchmark::State& state) {
                                         for (auto _ : state) {
                                             run_hook_idle_once(run_control, home);
                                         }
                                     })
            ->Iterations(iterations)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("bare_spawn" + round).c_str(),
                                     [helper](benchmark::State& state) {
                                         for (auto _ : state) {
                                             bare_spawn_once(helper);
                                         }
                                     })
            ->Iterations(iterations)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        // The floors' own child run: the pipes made, the payload written, both outputs read to
        // their ends, the exit status taken; timed from the spawn's preparation to the wait.
        benchmark::RegisterBenchmark(("piped_spawn" + round).c_str(),
                                     [&piped_helper](benchmark::State& state) {
                                         for (auto _ : state) {
                                             state.SetIterationTime(
                                                 bench::run_child(piped_helper).seconds);
                                         }
                                     })
            ->Iterations(iterations)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    bench::PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const std::vector<double> runner = reporter.seconds_of("run_hook_idle");
    const std::vector<double> bare = reporter.seconds_of("bare_spawn");
    const std::vector<double> piped = reporter.seconds_of("piped_spawn");
    if (runner.empty() || runner.size() != bare.size() || piped.size() != bare.size()) {
        std::fputs("bench_runner: no paired rounds were run\n", stderr);
        return 1;
    }
    const bench::PairStats stats = bench::summarise(runner, bare);
    const bench::PairStats pipes = bench::summarise(piped, bare);
    std::printf("RESULT runner_overhead %.6f %.9f %.9f %.6f %.6f %.6f\n", stats.ratio, stats.a,
                stats.b, stats.low, stats.high, pipes.ratio);
    return 0;
}
