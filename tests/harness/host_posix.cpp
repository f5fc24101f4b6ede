/*
 * Turns interrupting signals into a record that the run polls, and wraps the file and system calls
 * the reports need. The handler touches only two atomics, which pending_interrupt and
 * interrupts_received read without clearing, so an interrupt stays pending once it is recorded.
 * File errors come back as errno values, in an error_code or, for open_for_writing, in errno
 * itself.
 */
#include "harness/host.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace hook_chain::harness {
namespace {

// The first interrupting signal; 0 while there is none. Written only by the handler.
std::atomic<int> received{0};
// A signal can arrive in the middle of an access to the atomic; one built on a lock could then
// deadlock in the handler.
static_assert(std::atomic<int>::is_always_lock_free);
// Every interrupting signal so far.
std::atomic<unsigned> received_count{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

// Records the signal and returns: a later one must not end the process (its default action)
// while the run that the first one ends is removing its homes and writing its reports.
extern "C" void on_signal(int signal_number) {
    int none = 0;
    // Stores only while `received` is still 0: SIGINT (2) followed by SIGTERM (15) leaves 2, with
    // a count of 2. Storing before counting means a thread that sees a nonzero count also finds
    // the signal.
    received.compare_exchange_strong(none, signal_number);
    received_count.fetch_add(1);
}

std::string_view signal_name(int signal_number) {
    switch (signal_number) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

} // namespace

void use_plain_line_ends() {}

bool stdout_is_terminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

void enable_terminal_colors() {}

void watch_interrupts() {
    std::signal(SIGPIPE, SIG_IGN);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        // With a null new action, sigaction only reads the current one.
        if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        // System calls that can be restarted resume after the handler instead of failing with
        // EINTR.
        action.sa_flags = SA_RESTART;
        ::sigaction(signal_number, &action, nullptr);
    }
}

std::optional<Interrupt> pending_interrupt() noexcept {
    const int signal_number = received.load();
    if (signal_number == 0) {
        return std::nullopt;
    }
    // SIGINT (2) gives 130, SIGTERM (15) gives 143.
    return Interrupt{std::string(signal_name(signal_number)), 128 + signal_number};
}

unsigned interrupts_received() noexcept {
    return received_count.load();
}

// Nothing to release: on_signal returns without waiting.
void interrupt_handled() noexcept {}

std::FILE* open_for_writing(const std::filesystem::path& path) {
    return std::fopen(path.c_str(), "wb");
}

ReportPathKind report_path_kind(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        // A dangling link also ends here, since stat follows links. Other failures return
        // `missing` too, so `error` must be checked before the kind.
        if (errno == ENOENT) {
            return ReportPathKind::missing;
        }
        error = {errno, std::generic_category()};
        return ReportPathKind::missing;
    }
    if (S_ISREG(status.st_mode)) {
        return ReportPathKind::regular;
    }
    return S_ISDIR(status.st_mode) ? ReportPathKind::directory : ReportPathKind::in_place;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Fails with EXDEV when the paths are on different file systems.
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return {errno, std::generic_category()};
    }
    return {};
}

std::string host_name() {
    char name[256] = {};
    // The last byte stays zero, so even a truncated name is terminated.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return name;
}

std::string_view platform_name() {
#if defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "macos";
#else
    return "posix";
#endif
}

} // namespace hook_chain::harness
