// bench_drain runner|cat [MIB]: one drain of the helper's flood (MIB MiB, default 256, on each
// of its two outputs).
//   runner  the suite's runner (run_program) collects both outputs inside a case context, as a
//           case's run does (keeping the process layer's bound of each, counting the rest);
//           prints "RESULT drain_runner SECONDS BYTES PEAK_RSS_BYTES"
//   cat     both outputs go into one pipe that `cat > /dev/null` reads; prints
//           "RESULT drain_cat SECONDS BYTES"
// bench_drain suite SUITE MIB REPORT: one run of SUITE (the seven cases on seven threads, a
// JUnit report to REPORT) whose tool floods MIB MiB on each output in every run; prints
// "RESULT flood_suite SECONDS CONSOLE_BYTES REPORT_BYTES PEAK_RSS_BYTES EXIT_STATUS", the peak
// being the suite's own (the largest of it and the processes it waited for).
// A fresh process per drain, so that the peak resident memory is that of one run.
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
#include <exception>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

long peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss * 1024L;
}

int drain_runner(const std::string& mib) {
    const std::size_t expected = std::stoul(mib) * 1024 * 1024;
    hook_chain::harness::CaseContext context;
    hook_chain::harness::CaseContextScope scope(context);
    const double start = bench::now_seconds();
    const hook_chain::ToolRun run =
        hook_chain::run_program({std::string(BENCH_HELPER), {"flood", mib}, {}, ""},
                                {"failed to spawn the helper", "failed to wait on the helper"});
    const double seconds = bench::now_seconds() - start;
    const std::size_t kept = std::min(expected, hook_chain::process::max_kept_output);
    const auto whole = [&](const std::string& text, std::uint64_t left_out) {
        return text.size() == kept && text.size() + left_out == expected;
    };
    if (run.exit_code != 0 || !whole(run.stdout_text, run.stdout_left_out) ||
        !whole(run.stderr_text, run.stderr_left_out)) {
        std::fprintf(stderr, "bench_drain: the runner collected %zu + %zu bytes, exit %d\n",
                     run.stdout_text.size(), run.stderr_text.size(), run.exit_code);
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

int drain_cat(const std::string& mib) {
    const std::size_t bytes = 2 * std::stoul(mib) * 1024 * 1024;
    const std::string helper(BENCH_HELPER);
    const double start = bench::now_seconds();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return 1;
    }
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_t writer;
    posix_spawn_file_actions_init(&writer);
    posix_spawn_file_actions_adddup2(&writer, fds[1], 1);
    posix_spawn_file_actions_adddup2(&writer, fds[1], 2);
    posix_spawn_file_actions_t reader;
    posix_spawn_file_actions_init(&reader);
    posix_spawn_file_actions_adddup2(&reader, fds[0], 0);
    posix_spawn_file_actions_adddup2(&reader, null, 1);
    const pid_t flood = spawn(helper.c_str(), {helper, "flood", mib}, &writer);
    const pid_t cat = spawn("/bin/cat", {"cat"}, &reader);
    close(fds[0]);
    close(fds[1]);
    close(null);
    const int failed = wait_ok(flood) + wait_ok(cat);
    const double seconds = bench::now_seconds() - start;
    posix_spawn_file_actions_destroy(&writer);
    posix_spawn_file_actions_destroy(&reader);
    if (failed != 0) {
        std::fputs("bench_drain: the helper or cat failed\n", stderr);
        return 1;
    }
    std::printf("RESULT drain_cat %.6f %zu\n", seconds, bytes);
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
    try {
        if (mode == "runner") {
            return drain_runner(mib);
        }
        if (mode == "cat") {
            return drain_cat(mib);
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
    std::fputs("usage: bench_drain runner|cat [MIB] | suite SUITE MIB REPORT\n", stderr);
    return 2;
}
