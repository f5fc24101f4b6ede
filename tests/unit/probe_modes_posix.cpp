// POSIX modes of the probe:
//   signal N        end by signal N
//   background MS   leave a grandchild that holds stdout for MS milliseconds, then exit
//   extra-fds       print the open descriptors above 2, one per line
//   no-read         exit 0 at once, closing stdin unread
#include "probe_modes.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace probe {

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
    if (mode == "no-read") {
        ::close(STDIN_FILENO);
        return 0;
    }
    return std::nullopt;
}

} // namespace probe
