/*
 * Works out how long a run may take, from an environment variable or a default of 60 s, and when
 * the suite ends a run that goes on past that.
 */
#include "integrity/run_bound.hpp"

#include "harness/check.hpp"

#include <algorithm>
#include <cstdlib>

namespace hook_chain::integrity {

std::chrono::seconds run_bound() {
    constexpr std::chrono::seconds longest(60);
    const char* value = std::getenv(std::string(run_bound_variable).c_str());
    if (value == nullptr || *value == '\0') {
        return longest;
    }
    const std::string text(value);
    long seconds = 0;
    bool valid = text.size() <= 2;
    for (const char c : text) {
        valid = valid && c >= '0' && c <= '9';
        seconds = seconds * 10 + (c - '0');
    }
    // "07" passes as 7, while "0", "61" and "5s" fail the setup.
    if (!valid || seconds < 1 || seconds > longest.count()) {
        harness::fail_setup("read " + std::string(run_bound_variable) + " \"" + text +
                            "\": not a whole number of seconds from 1 to 60");
    }
    return std::chrono::seconds(seconds);
}

// Adding 3 before the integer division rounds the quarter up: 60 gives 75 s, 10 gives 13 s.
std::chrono::seconds run_deadline() {
    const std::chrono::seconds bound = run_bound();
    return bound + std::max(std::chrono::seconds(1), (bound + std::chrono::seconds(3)) / 4);
}

std::string seconds_text(std::chrono::seconds span) {
    return std::to_string(span.count()) + " s";
}

} // namespace hook_chain::integrity
