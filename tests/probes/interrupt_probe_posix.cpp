// Installs the harness's interrupt handler and raises signals at itself, one step per
// argument, printing what the handler recorded after each (the first interrupt and how many
// came):
//   ignore-hup   set SIGHUP to be ignored (as nohup does), before the handler is installed
//   install      install the handler
//   hup|int|term raise that signal
//   pipe         write to a pipe whose reader has gone
// Each step prints one line; a signal that ends the process ends the output there.
#include "harness/host.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace {

void print_pending() {
    const auto interrupt = hook_chain::harness::pending_interrupt();
    if (interrupt) {
        std::printf("pending %s %d of %u\n", interrupt->reason.c_str(), interrupt->status,
                    hook_chain::harness::interrupts_received());
    } else {
        std::printf("pending none of %u\n", hook_chain::harness::interrupts_received());
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view step = argv[i];
        if (step == "ignore-hup") {
            std::signal(SIGHUP, SIG_IGN);
            std::printf("ignoring SIGHUP\n");
        } else if (step == "install") {
            hook_chain::harness::watch_interrupts();
            std::printf("installed\n");
        } else if (step == "pipe") {
            int fds[2];
            if (::pipe(fds) != 0) {
                return 2;
            }
            ::close(fds[0]);
            const bool failed = ::write(fds[1], "x", 1) == -1;
            std::printf("write %s\n", failed ? std::strerror(errno) : "succeeded");
        } else {
            const int signal_number = step == "hup" ? SIGHUP : step == "int" ? SIGINT : SIGTERM;
            std::raise(signal_number);
            print_pending();
            continue;
        }
        std::fflush(stdout);
    }
    return 0;
}
