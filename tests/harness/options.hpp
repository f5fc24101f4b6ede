// The harness's command line.
#pragma once

#include "harness/case.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain::harness {

enum class ColorChoice { automatic, always, never };

struct Options {
    std::vector<std::string> filters; // select cases whose name contains one of them
    std::vector<std::string> skips;   // leave out cases whose name contains one of them
    bool exact = false;               // filters and skips match whole names only
    bool list = false;
    bool help = false;
    bool version = false;
    bool include_ignored = false;
    bool keep_failed = false; // keep the homes of failed cases
    bool report_time = false; // each case's time on its console line
    ColorChoice color = ColorChoice::automatic;
    std::optional<unsigned> threads;
    std::optional<std::string> junit_path;
    unsigned repeat = 1;    // rounds of the selection, one after another
    bool fail_fast = false; // start no case (with --repeat: no round) after a failure
    bool shuffle = false;   // each round in an order drawn from the shuffle seed
    std::optional<std::uint64_t> shuffle_seed; // --shuffle-seed; implies shuffle
};

// A bad command line or setting; the harness prints the usage and exits 2.
struct UsageError {
    std::string message;
};

// Throws UsageError, also for an empty --skip pattern (it would leave out every case). An empty
// FILTER matches every case.
Options parse_options(std::span<const std::string_view> args);

// The number of cases run at once: --test-threads, else the HOOK_CHAIN_TEST_THREADS value
// (when set and not empty), else the number of processors. Throws UsageError for a value that is
// not a whole number of 1 or more.
unsigned resolve_threads(const Options& options, const char* environment_value);

// Whether the filters select the case, and no skip leaves it out.
bool is_selected(const Options& options, std::string_view name);

// The selected cases in table order. Throws UsageError when a FILTER (with --exact: a NAME)
// matches no case of the table, so that a mistyped name cannot pass as a green run; --skip
// leaving nothing selected is not an error.
std::vector<const CaseDescriptor*> select_cases(const Options& options,
                                                std::span<const CaseDescriptor> cases);

// `tool_path` is the tool the suite was built to run, "" when there is none.
std::string usage(std::string_view program, std::string_view tool_path);

} // namespace hook_chain::harness
