#include "platform.hpp"

#include <csignal>
#include <cstdlib>

namespace zav::platform {

void prepare_standard_streams() {
    // POSIX streams make no difference between text and binary.
    std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return args;
}

std::optional<std::string> environment_variable(const std::string& name) {
    // Called from main() only, before anything could change the environment.
    const char* value = std::getenv(name.c_str()); // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

} // namespace zav::platform
