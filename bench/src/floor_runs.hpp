// The floors of the suite figures: each case's sandbox state built directly and its tool runs
// done through bare posix_spawn, one after another, with nothing checked but the exit codes.
#pragma once

#include <string>

namespace bench {

// The full chain case: a home, deliver, hook-check, hook-idle, the home removed. Returns false
// when a run did not exit 0.
bool chain_floor(const std::string& tool);

// All seven cases (nine tool runs), spread over `threads` threads; with one thread they run one
// after another in the suite's order. Returns false when a run did not exit 0.
bool spread_floor(const std::string& tool, unsigned threads);

} // namespace bench
