// bench_drain runner|bare [MIB [text|blank]]: one drain of the helper's flood (MIB MiB, default
// 256, on each of its two outputs; `blank`: white space only, so that the runner judges every
// byte it leaves out).
//   runner  the suite's runner (run_program) collects both outputs inside a case context, as a
//           case's run does (keeping the process layer's bound of each, counting the rest and
//           judging whether it is white space); prints
//           "RESULT drain_runner SECONDS BYTES PEAK_RSS_BYTES"
//   bare    the floor: a bare loop that polls both pipes at once and reads whatever is ready
//           into one 64 KiB buffer, dropping the bytes; the pipes as large as the runner makes
//           them (1 MiB). Prints "RESULT drain_bare SECONDS BYTES"
// bench_drain suite SUITE MIB REPORT: one run of SUITE (the seven cases on seven threads, a
// JUnit report to REPORT) whose tool floods MIB MiB on each output in every run; prints
// "RESULT flood_suite SECONDS CONSOLE_BYTES REPORT_BYTES PEAK_RSS_BYTES EXIT_STATUS", the peak
// being the suite's own (the largest of it and the processes it waited for).
// A fresh process per drain, so that the peak resident memory is that of one run. The runner and
// bare drains run on one processor with their helper (the last that this process may use): the
// writer and the reader then share it, so that the time of a drain is the work of both, and not
// also where the system placed them, which moves a drain's rate by half from one run to the next.
#include "child_run.hpp"
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "runner/tool_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Keeps this process, and what it starts, to the last processor it may use.
void pin_to_one_processor() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        throw std::runtime_error(std::string("sched_getaffinity: ") + std::strerror(errno));
    }
    std::size_t count = 0;
    std::size_t last = 0;
    for (std::size_t cpu = 0; cpu < std::size_t{CPU_SETSIZE}; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            last = cpu;
            ++count;
        }
    }
    if (count == 0) {
        throw std::runtime_error("sched_getaffinity: no processor to run on");
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        throw std::runtime_error("sched_setaffinity to processor " + std::to_string(last) + ": " +
                                 std::strerror(errno));
    }
}

long peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss * 1024L;
}

int drain_runner(const std::string& mib, const std::string& kind) {
    const std::size_t expected = std::stoul(mib) * 1024 * 1024;
    const bool blank = kind == "blank";
    hook_chain::harness::CaseContext context;
    hook_chain::harness::CaseContextScope scope(context);
    const double start = bench::now_seconds();
    const hook_chain::ToolRun run =
        hook_chain::run_program({std::string(BENCH_HELPER), {"flood", mib, kind}, {}, ""},
                                {"failed to spawn the helper", "failed to wait on the helper"});
    const double seconds = bench::now_seconds() - start;
    const std::size_t kept = std::min(expected, hook_chain::process::max_kept_output);
    // Whole, and what was left out judged: white space only exactly when the flood is blank.
    const auto whole = [&](const std::string& text, std::uint64_t left_out, bool not_blank) {
        return text.size() == kept && text.size() + left_out == expected &&
               (left_out == 0 || not_blank == !blank);
    };
    if (run.exit_code != 0 ||
        !whole(run.stdout_text, run.stdout_left_out, run.stdout_left_out_not_white_space) ||
        !whole(run.stderr_text, run.stderr_left_out, run.stderr_left_out_not_white_space)) {
        std::fprintf(stderr,
                     "bench_drain: the runner collected %zu + %zu bytes (not white space past "
                     "the bound: %d, %d), exit %d\n",
                     run.stdout_text.size(), run.stderr_text.size(),
                     run.stdout_left_out_not_white_space, run.stderr_left_out_not_white_space,
                     run.exit_code);
        return 1;
    }
    std::printf("RESULT drain_runner %.6f %zu %ld\n", seconds, 2 * expected, peak_rss_bytes());
    return 0;
}

pid_t spawn(const char* program, std::vector<std::string> args,
            const posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program, actions, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    return pid;
}

int wait_ok(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// The floor: what any runner must do to drain both outputs, and nothing more.
int drain_bare(const std::string& mib, const std::string& kind) {
    const std::size_t expected = 2 * std::stoul(mib) * 1024 * 1024;
    const std::string helper(BENCH_HELPER);
    const double start = bench::now_seconds();
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return 1;
    }
    for (const int fd : {out[0], err[0]}) {
        fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    }
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, null, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const pid_t flood = spawn(helper.c_str(), {helper, "flood", mib, kind}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    close(null);
    static char buffer[1 << 16];
    std::size_t bytes = 0;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    for (int open_ends = 2; open_ends > 0;) {
        if (poll(fds, 2, -1) == -1) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("poll");
            return 1;
        }
        for (pollfd& end : fds) {
            if (end.fd < 0 || end.revents == 0) {
                continue;
            }
            const ssize_t n = read(end.fd, buffer, sizeof buffer);
            if (n > 0) {
                bytes += static_cast<std::size_t>(n);
            } else if (n == 0 || errno != EINTR) {
                close(end.fd);
                end.fd = -1;
                --open_ends;
            }
        }
    }
    const int failed = wait_ok(flood);
    const double seconds = bench::now_seconds() - start;
    if (failed != 0 || bytes != expected) {
        std::fprintf(stderr, "bench_drain: the bare loop read %zu bytes\n", bytes);
        return 1;
    }
    std::printf("RESULT drain_bare %.6f %zu\n", seconds, bytes);
    return 0;
}

int flood_suite(const std::string& suite, const std::string& mib, const std::string& report) {
    const std::string variable = "BENCH_HELPER_FLOOD_MIB=" + mib;
    std::vector<char*> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with("BENCH_HELPER_FLOOD_MIB=")) {
            env.push_back(*entry);
        }
    }
    env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return 1;
    }
    posix_spawn_file_actions_t console;
    posix_spawn_file_actions_init(&console);
    posix_spawn_file_actions_adddup2(&console, fds[1], 1);
    posix_spawn_file_actions_adddup2(&console, fds[1], 2);
    std::vector<std::string> args = {suite, "--test-threads", "7", "--junit", report};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const double start = bench::now_seconds();
    pid_t pid = -1;
    if (posix_spawn(&pid, suite.c_str(), &console, nullptr, argv.data(), env.data()) != 0) {
        std::perror("posix_spawn");
        return 1;
    }
    posix_spawn_file_actions_destroy(&console);
    close(fds[1]);
    std::size_t console_bytes = 0;
    static char buffer[1 << 16];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno != EINTR) {
            std::perror("read");
            return 1;
        }
        console_bytes += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    close(fds[0]);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) == -1 && errno == EINTR) {
    }
    const double seconds = bench::now_seconds() - start;
    struct stat info {};
    if (stat(report.c_str(), &info) != 0) {
        std::perror(report.c_str());
        return 1;
    }
    std::printf("RESULT flood_suite %.6f %zu %lld %ld %d\n", seconds, console_bytes,
                static_cast<long long>(info.st_size), usage.ru_maxrss * 1024L,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string_view mode = argc >= 2 ? argv[1] : "";
    const std::string mib = argc >= 3 ? argv[2] : "256";
    const std::string kind = argc >= 4 ? argv[3] : "text";
    try {
        if (mode == "runner") {
            pin_to_one_processor();
            return drain_runner(mib, kind);
        }
        if (mode == "bare") {
            pin_to_one_processor();
            return drain_bare(mib, kind);
        }
        if (mode == "suite" && argc == 5) {
            return flood_suite(argv[2], argv[3], argv[4]);
        }
    } catch (const hook_chain::harness::CaseFailure& failure) {
        std::fprintf(stderr, "bench_drain: %s\n", failure.message().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_drain: %s\n", e.what());
        return 1;
    }
    std::fputs("usage: bench_drain runner|bare [MIB [text|blank]] | suite SUITE MIB REPORT\n",
               stderr);
    return 2;
}
