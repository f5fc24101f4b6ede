// The harness's command line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain::harness {

struct Options {
    std::vector<std::string> filters; // select cases whose name contains one of them
    std::vector<std::string> skips;   // leave out cases whose name contains one of them
    bool exact = false;               // filters and skips match whole names only
    bool list = false;
    bool help = false;
    bool include_ignored = false;
    std::optional<unsigned> threads;
    std::optional<std::string> junit_path;
};

// A bad command line or setting; the harness prints the usage and exits 2.
struct UsageError {
    std::string message;
};

// Throws UsageError.
Options parse_options(std::span<const std::string_view> args);

// The number of cases run at once: --test-threads, else the HOOK_CHAIN_TEST_THREADS value
// (when set), else the number of processors. Throws UsageError for a value that is not a
// whole number of 1 or more.
unsigned resolve_threads(const Options& options, const char* environment_value);

// Whether the filters select the case, and no skip leaves it out.
bool is_selected(const Options& options, std::string_view name);

std::string usage(std::string_view program);

} // namespace hook_chain::harness
