/*
 * Turns the test program's command line into an Options value, then uses it to settle the thread
 * count, pick the cases and word the help text. parse_options walks the arguments once and checks
 * each option's value by itself. Whether a FILTER names a case is settled later, when select_cases
 * holds the options against the case table. Bad input ends in a thrown UsageError rather than a
 * default, so a caller that gets a result back can use it as it is. No state is kept between
 * calls.
 */
#include "harness/options.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

namespace hook_chain::harness {
namespace {

// The upper bound for --test-threads and for the environment value alike: 4096 is accepted, 4097
// refused. The processor count used as the default is not held to it.
constexpr unsigned max_threads = 4096;
// Far more rounds than anyone waits for, and a round number that fits every counter.
constexpr unsigned max_rounds = 1'000'000'000;

// A whole decimal number from `low` to `high`, all of `text`, with no sign or space.
template <typename Number>
Number parse_number(std::string_view text, std::string_view origin, Number low, Number high) {
    // from_chars skips no leading space and takes no plus sign, and for the unsigned types used
    // here it refuses a minus as well.
    Number value = 0;
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, value);
    // Text that does not start with a digit, or a number too large for Number, sets `ec`; trailing
    // text leaves `at` short of `end`. With the limits 1 and 4096, "12x" yields 12 but stops
    // before the x, and "5000" is read whole but lies above `high`, so both throw.
    if (text.empty() || ec != std::errc() || at != end || value < low || value > high) {
        throw UsageError{std::string(origin) + " must be a whole number from " +
                         std::to_string(low) + " to " + std::to_string(high) + ", got: '" +
                         std::string(text) + "'"};
    }
    return value;
}

// `origin` is the option or variable the text came from, so that one check serves both and the
// message still names the right one.
unsigned parse_thread_count(std::string_view text, std::string_view origin) {
    return parse_number(text, origin, 1u, max_threads);
}

// An empty pattern is a FILTER (a --skip pattern is never empty): it matches every case, so
// that a wrapper passing an empty "$FILTER" runs them all, as other runners do.
bool matches(const Options& options, std::string_view name, std::string_view pattern) {
    if (pattern.empty()) {
        return true;
    }
    // The search is case sensitive and takes the pattern literally, with no wildcards: "chain"
    // matches "hook_chain_runs", but with --exact it matches only a case named "chain".
    return options.exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

// Only these three spellings count, so "Always" throws, and so does the empty value that
// "--color=" gives.
ColorChoice parse_color(std::string_view text) {
    if (text == "auto") {
        return ColorChoice::automatic;
    }
    if (text == "always") {
        return ColorChoice::always;
    }
    if (text == "never") {
        return ColorChoice::never;
    }
    throw UsageError{"option --color takes auto, always or never, got: '" + std::string(text) +
                     "'"};
}

} // namespace

Options parse_options(std::span<const std::string_view> args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // An option that takes a value accepts "--name VALUE" and "--name=VALUE".
        auto value_of = [&](std::string_view name) -> std::optional<std::string> {
            // The next argument is taken whatever it looks like: "--skip --list" skips cases
            // matching "--list" and prints no list.
            if (arg == name) {
                if (i + 1 >= args.size()) {
                    throw UsageError{"option " + std::string(name) + " needs a value"};
                }
                // `i` is captured by reference, so this step also moves the outer loop past the
                // value, which would otherwise be read again as a FILTER.
                return std::string(args[++i]);
            }
            // The '=' must follow the name directly; without that test a longer option that merely
            // starts with `name` would be taken for it.
            if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
                // "--junit=" gives an empty string here, not nullopt: the option was present. That
                // is why the branches below test for empty values themselves.
                return std::string(arg.substr(name.size() + 1));
            }
            return std::nullopt;
        };
        // The order of this chain matters little for matching, since names are compared whole, but
        // value_of may consume an argument. As the conditions are tried one at a time, only the
        // branch that matches does so. A flag given as "--exact=1" matches none of them and ends
        // as an unknown option.
        if (arg == "--exact") {
            options.exact = true;
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--include-ignored") {
            options.include_ignored = true;
        } else if (arg == "--keep-failed") {
            options.keep_failed = true;
        } else if (arg == "--report-time") {
            options.report_time = true;
        } else if (auto color = value_of("--color")) {
            options.color = parse_color(*color);
        } else if (auto threads = value_of("--test-threads")) {
            options.threads = parse_thread_count(*threads, "--test-threads");
        } else if (arg == "--fail-fast") {
            options.fail_fast = true;
        } else if (arg == "--shuffle") {
            options.shuffle = true;
        } else if (auto rounds = value_of("--repeat")) {
            options.repeat = parse_number(*rounds, "--repeat", 1u, max_rounds);
        } else if (auto seed = value_of("--shuffle-seed")) {
            // std::uint64_t{0} makes parse_number work in 64 bits, so that every seed of that
            // width can be given back, 0 included. Whether a seed was given is told by the
            // optional, not by its value.
            options.shuffle_seed = parse_number(*seed, "--shuffle-seed", std::uint64_t{0},
                                                std::numeric_limits<std::uint64_t>::max());
            options.shuffle = true;
        } else if (auto skip = value_of("--skip")) {
            if (skip->empty()) {
                throw UsageError{"option --skip needs a pattern that is not empty"};
            }
            // Skips add up over repeated options, whereas for --color, --test-threads, --repeat,
            // --shuffle-seed and --junit the last one given wins.
            options.skips.push_back(*skip);
        } else if (auto junit = value_of("--junit")) {
            if (junit->empty()) {
                throw UsageError{"option --junit needs a file path"};
            }
            options.junit_path = *junit;
        } else if (arg == "--") {
            // Everything after "--" is a FILTER, even text that starts with a dash. This inner
            // loop takes all that is left, so the break then ends the outer one.
            for (std::size_t k = i + 1; k < args.size(); ++k) {
                options.filters.emplace_back(args[k]);
            }
            break;
        } else if (arg.starts_with("-") && arg.size() > 1) {
            // A lone "-" does not get here; the size test lets it through as a FILTER.
            throw UsageError{"unknown option '" + std::string(arg) + "'"};
        } else {
            // An empty argument lands here too and is kept, since an empty FILTER has a meaning of
            // its own in matches.
            options.filters.emplace_back(arg);
        }
    }
    return options;
}

// The option wins outright: when it is set, the environment value is not even parsed, so a
// malformed one throws only when it would be used.
unsigned resolve_threads(const Options& options, const char* environment_value) {
    if (options.threads) {
        return *options.threads;
    }
    // Set but empty, as CI templates leave a variable they do not fill, is the same as unset.
    if (environment_value != nullptr && *environment_value != '\0') {
        return parse_thread_count(environment_value, "HOOK_CHAIN_TEST_THREADS");
    }
    // hardware_concurrency may return 0 when the count is not known; at least one thread is needed
    // to run anything.
    return std::max(1u, std::thread::hardware_concurrency());
}

bool is_selected(const Options& options, std::string_view name) {
    const auto hit = [&](const std::string& pattern) {
        return matches(options, name, pattern);
    };
    // Filters widen the selection and skips narrow it, and a skip wins over a filter: with the
    // filter "chain" and the skip "slow", "chain_slow" is left out. Without filters every case is
    // in until a skip removes it.
    const bool filtered_in =
        options.filters.empty() || std::any_of(options.filters.begin(), options.filters.end(), hit);
    return filtered_in && std::none_of(options.skips.begin(), options.skips.end(), hit);
}

std::vector<const CaseDescriptor*> select_cases(const Options& options,
                                                std::span<const CaseDescriptor> cases) {
    // Each filter is checked by itself, so one that matches nothing throws even if another selects
    // cases. The check runs over the whole table and ignores the skips, which keeps a filter valid
    // when --skip then removes all it matched.
    for (const auto& filter : options.filters) {
        const bool known = std::any_of(cases.begin(), cases.end(), [&](const CaseDescriptor& c) {
            return matches(options, c.name, filter);
        });
        if (!known) {
            throw UsageError{(options.exact ? "no case is named '" : "no case name contains '") +
                             filter + "'; --list shows the cases"};
        }
    }
    std::vector<const CaseDescriptor*> selected;
    for (const auto& descriptor : cases) {
        if (is_selected(options, descriptor.name)) {
            // The pointers lead into `cases`, so the table must outlive the returned vector.
            selected.push_back(&descriptor);
        }
    }
    return selected;
}

std::string usage(std::string_view program, std::string_view tool_path) {
    std::string tool_line;
    // Without a tool the line stays empty, and the text below closes up with no gap.
    if (!tool_path.empty()) {
        tool_line = "The cases run the tool at " + std::string(tool_path) + ".\n";
    }
    return "Usage: " + std::string(program) +
           " [OPTIONS] [FILTER...]\n"
           "\n"
           "Runs the cases whose names contain any FILTER (all cases when none is given).\n" +
           tool_line +
           "\n"
           "Options:\n"
           "  --exact               FILTER and --skip match whole case names only\n"
           "  --skip PATTERN        leave out cases matching PATTERN (repeatable)\n"
           "  --list                print the selected cases, one 'NAME: test' line each,\n"
           "                        then their count\n"
           "  --test-threads N      run at most N cases at once (default: the\n"
           "                        HOOK_CHAIN_TEST_THREADS variable, else one per processor)\n"
           "  --junit PATH          also write a JUnit XML report to PATH\n"
           "  --repeat N            run the selection N times, round after round\n"
           "  --fail-fast           start no case after the first failure; with --repeat,\n"
           "                        stop at the end of the first failing round\n"
           "  --shuffle             run each round in a random order, printing its seed\n"
           "  --shuffle-seed S      run in the order of seed S (a whole number), as printed\n"
           "                        by an earlier --shuffle run\n"
           "  --include-ignored     run ignored cases too\n"
           "  --keep-failed         keep the sandbox homes of failed cases (with --repeat:\n"
           "                        of the first failing round), with a command that runs\n"
           "                        each tool run again by hand\n"
           "  --report-time         show each case's time on its line\n"
           "  --color WHEN          colour the verdicts: auto (on a terminal, unless\n"
           "                        NO_COLOR is set or TERM is dumb), always or never\n"
           "  --version             print the suite's version and the tool it runs\n"
           "  -h, --help            print this help\n"
           "\n"
           "An empty FILTER matches every case; a FILTER that matches no case is a usage\n"
           "error.\n"
           "\n"
           "Exit status: 0 when every selected case passed, 101 when any failed,\n"
           "2 for a usage error, 1 when the JUnit report cannot be written,\n"
           "128 + N when signal N interrupted the run (130 for Ctrl-C; on Windows\n"
           "0xC000013A).\n";
}

} // namespace hook_chain::harness
