// bench_runner [--rounds=N] [--iterations=K] [benchmark flags]: the runner overhead figure.
// Google Benchmark times, in N interleaved rounds of K iterations each,
//   run_hook_idle   the suite's runner starting the trivial helper (its tool path) inside a
//                   case context, payload on a stdin pipe, both outputs drained and decoded;
//   bare_spawn      posix_spawn + waitpid of the same helper with the same argument, no pipes;
//   piped_spawn     the same with the three pipes any runner of a hook needs: the payload
//                   written to the child's standard input, both outputs read to their ends.
// The last line is "RESULT runner_overhead RATIO A B LOW HIGH PIPED": the median of the round
// ratios of the first two, their medians, in seconds per run, the smallest and largest round
// ratio, and the median round ratio of piped_spawn to bare_spawn: the part of the overhead that
// the pipes alone cost.
#include "harness/case_context.hpp"
#include "harness/run_control.hpp"
#include "pair_reporter.hpp"
#include "runner/tool_runner.hpp"
#include "stats.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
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

// The pipes of one piped spawn, both ends close-on-exec; closed at the end of the run.
struct PipeEnds {
    int read = -1;
    int write = -1;
    PipeEnds() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            std::abort();
        }
        read = ends[0];
        write = ends[1];
    }
    PipeEnds(const PipeEnds&) = delete;
    PipeEnds& operator=(const PipeEnds&) = delete;
    ~PipeEnds() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read >= 0) {
            close(read);
            read = -1;
        }
    }
    void close_write() {
        if (write >= 0) {
            close(write);
            write = -1;
        }
    }
};

// What any runner of a hook does and nothing more: the payload on a pipe, both outputs read
// from pipes until they end, the exit status taken.
void piped_spawn_once(const std::string& program, const std::string& payload) {
    PipeEnds input;
    PipeEnds out;
    PipeEnds err;
    if (write(input.write, payload.data(), payload.size()) !=
        static_cast<ssize_t>(payload.size())) {
        std::abort();
    }
    input.close_write();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input.read, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    char arg0[] = "bench_helper";
    char arg1[] = "hook-idle";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
        std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    input.close_read();
    out.close_write();
    err.close_write();
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    char buffer[4096];
    int open_outputs = 2;
    while (open_outputs > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno != EINTR) {
                std::abort();
            }
            continue;
        }
        for (pollfd& fd : fds) {
            if (fd.fd < 0 || fd.revents == 0) {
                continue;
            }
            const ssize_t got = read(fd.fd, buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EINTR)) {
                fd.fd = -1;
                --open_outputs;
            }
        }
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
    // The payload run_hook_idle writes for its session.
    const std::string payload = hook_chain::hook_payload("bench-session", true);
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
        benchmark::RegisterBenchmark(("piped_spawn" + round).c_str(),
                                     [helper, &payload](benchmark::State& state) {
                                         for (auto _ : state) {
                                             piped_spawn_once(helper, payload);
                                         }
                                     })
            ->Iterations(iterations)
            ->UseRealTime()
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
