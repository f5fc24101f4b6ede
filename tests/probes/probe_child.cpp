// A small program that the runner's tests start in place of the tool. Its first argument
// chooses what it does; see usage().
#include "probes/probe_modes.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Takes two digits at a time, so "410a" gives the bytes 41 and 0A. A lone last digit is dropped:
// "410" gives just 41. A pair that std::stoi cannot read throws, and nothing here catches it.
std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

// Writes by length, so NUL bytes pass through, and flushes so that the bytes leave before the next
// step runs.
void put(std::FILE* stream, std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

// Returns only at the end of input, so the parent must close its end of stdin. Stream buffer
// iterators skip no whitespace, which keeps the bytes exact.
std::string read_stdin() {
    return {std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
}

// The fallback stands for an unset variable only; one set to an empty value comes back empty.
const char* env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

// Stands in for the tool: reports its arguments, the four variables and its input.
int tool(const std::vector<std::string_view>& args) {
    std::string report = "args:";
    for (auto arg : args) {
        report += ' ';
        report += arg;
    }
    report += '\n';
    for (const char* name : {"HOME", "USERPROFILE", "QEL_HOME", "ZAV_SESSION_ID"}) {
        report += std::string(name) + "=" + env_or(name, "<unset>") + '\n';
    }
    // Nothing is printed until stdin ends, and no line feed is added after the input.
    report += "stdin=" + read_stdin();
    put(stdout, report);
    return 0;
}

int usage() {
    std::fputs("usage: probe_child MODE ARGS\n"
               "  out HEX | err HEX     write the bytes to stdout | stderr\n"
               "  echo                  copy stdin to stdout\n"
               "  exit N                exit with status N\n"
               "  flood-stderr N        write N bytes to stderr, then \"done\" to stdout\n"
               "  pad-out N HEX         write N spaces, then the bytes, to stdout\n"
               "  env NAME...           print NAME=VALUE (or NAME=<unset>) per name\n"
               "  args ARG...           print LENGTH:ARG and a line feed per argument\n"
               "  hook-check | hook-idle | deliver ...   stand in for the tool\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    // Must come before the first read or write, or Windows would translate line endings in the
    // bytes.
    probe::set_binary_streams();
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) {
        return usage();
    }
    const std::string_view mode = args[0];
    if (mode == "out" && args.size() == 2) {
        put(stdout, from_hex(args[1]));
        return 0;
    }
    if (mode == "err" && args.size() == 2) {
        put(stderr, from_hex(args[1]));
        return 0;
    }
    if (mode == "echo") {
        put(stdout, read_stdin());
        return 0;
    }
    if (mode == "exit" && args.size() == 2) {
        return std::atoi(std::string(args[1]).c_str());
    }
    if (mode == "flood-stderr" && args.size() == 2) {
        // All N bytes go out before "done", so a parent that leaves a full stderr pipe undrained
        // never sees "done".
        put(stderr, std::string(std::stoul(std::string(args[1])), 'e'));
        put(stdout, "done");
        return 0;
    }
    if (mode == "pad-out" && args.size() == 3) {
        put(stdout, std::string(std::stoul(std::string(args[1])), ' ') + from_hex(args[2]));
        return 0;
    }
    if (mode == "env") {
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string name(args[i]);
            put(stdout, name + "=" + env_or(name.c_str(), "<unset>") + "\n");
        }
        return 0;
    }
    if (mode == "args") {
        for (std::size_t i = 1; i < args.size(); ++i) {
            // The length is in bytes and marks where an argument ends even if it holds line feeds;
            // an empty one prints "0:".
            put(stdout, std::to_string(args[i].size()) + ":" + std::string(args[i]) + "\n");
        }
        return 0;
    }
    if (mode == "hook-check" || mode == "hook-idle" || mode == "deliver") {
        return tool(args);
    }
    // Reached also by a mode above with the wrong number of arguments, such as "exit" alone. A
    // returned status of 0 still counts as handled, since the test is whether the optional holds a
    // value.
    if (auto status = probe::run_platform_mode(args)) {
        return *status;
    }
    return usage();
}
