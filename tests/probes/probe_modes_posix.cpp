// POSIX modes of the probe:
//   signal N        end by signal N
//   background MS   leave a grandchild that holds stdout for MS milliseconds, then exit
//   extra-fds       print the open descriptors above 2, one per line
//   no-read         exit 0 at once, closing stdin unread
//   started-with    print its process group ("own" when it leads it), the actions of SIGPIPE,
//                   SIGINT, SIGTERM and SIGHUP, and the blocked signals
//   environ ARG...  print "arg LENGTH:ARG" per argument, then "env LENGTH:ENTRY" per entry of
//                   its environment, each on a line of its own
//   tree FILE MS    start a grandchild that lets go of the outputs, write "PID GRANDCHILD_PID"
//                   to FILE (whole, by a rename), then sleep; both sleep MS milliseconds
#include "probes/probe_modes.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace probe {
namespace {

std::string started_with() {
    const pid_t group = ::getpgrp();
    std::string report =
        "group: " + (group == ::getpid() ? std::string("own") : std::to_string(group)) + "\n";
    const struct {
        int number;
        const char* name;
    } signals[] = {
        {SIGPIPE, "SIGPIPE"}, {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto& signal : signals) {
        struct sigaction action {};
        ::sigaction(signal.number, nullptr, &action);
        const char* how = action.sa_handler == SIG_DFL   ? "default"
                          : action.sa_handler == SIG_IGN ? "ignored"
                                                         : "caught";
        report += std::string(signal.name) + ": " + how + "\n";
    }
    sigset_t mask;
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    std::string blocked;
    for (int number = 1; number < NSIG; ++number) {
        if (sigismember(&mask, number) == 1) {
            blocked += (blocked.empty() ? "" : " ") + std::to_string(number);
        }
    }
    return report + "blocked: " + (blocked.empty() ? "none" : blocked) + "\n";
}

int tree(const std::string& file, int ms) {
    const auto sleep = [ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
    const pid_t grandchild = ::fork();
    if (grandchild == -1) {
        return 3;
    }
    if (grandchild == 0) {
        // Not holding the outputs, it cannot keep the run going: if the run's end missed it,
        // it would be seen running after the run.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        sleep();
        ::_exit(0);
    }
    const std::string partial = file + ".partial";
    std::FILE* out = std::fopen(partial.c_str(), "w");
    if (out == nullptr) {
        return 3;
    }
    std::fprintf(out, "%ld %ld", static_cast<long>(::getpid()), static_cast<long>(grandchild));
    if (std::fclose(out) != 0 || std::rename(partial.c_str(), file.c_str()) != 0) {
        return 3;
    }
    sleep();
    return 0;
}

} // namespace

void set_binary_streams() {}

std::optional<int> run_platform_mode(const std::vector<std::string_view>& args) {
    const std::string_view mode = args[0];
    if (mode == "signal" && args.size() == 2) {
        std::signal(std::stoi(std::string(args[1])), SIG_DFL);
        std::raise(std::stoi(std::string(args[1])));
        return 1;
    }
    if (mode == "background" && args.size() == 2) {
        const int ms = std::stoi(std::string(args[1]));
        if (::fork() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            std::fputs("late", stdout);
            std::fflush(stdout);
            ::_exit(0);
        }
        std::fputs("early", stdout);
        std::fflush(stdout);
        return 0;
    }
    if (mode == "environ") {
        std::string report;
        for (std::size_t i = 1; i < args.size(); ++i) {
            report += "arg " + std::to_string(args[i].size()) + ":" + std::string(args[i]) + "\n";
        }
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            report += "env " + std::to_string(text.size()) + ":" + text + "\n";
        }
        std::fwrite(report.data(), 1, report.size(), stdout);
        return 0;
    }
    if (mode == "extra-fds") {
        DIR* dir = ::opendir("/proc/self/fd");
        if (dir == nullptr) {
            return 3;
        }
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            const int fd = std::stoi(name);
            if (fd > 2 && fd != own) {
                std::printf("%d\n", fd);
            }
        }
        ::closedir(dir);
        return 0;
    }
    if (mode == "started-with") {
        std::fputs(started_with().c_str(), stdout);
        return 0;
    }
    if (mode == "tree" && args.size() == 3) {
        return tree(std::string(args[1]), std::stoi(std::string(args[2])));
    }
    if (mode == "no-read") {
        ::close(STDIN_FILENO);
        return 0;
    }
    return std::nullopt;
}

} // namespace probe
