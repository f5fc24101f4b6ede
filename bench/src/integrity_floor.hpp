// The floor of the integrity figure: the integrity suite's tool runs done directly, case by case
// and with the same concurrency, through bare posix_spawn, with nothing judged.
#pragma once

#include <string>

namespace bench {

// The eight integrity cases' runs, the cases spread over `threads` threads as the suite spreads
// them, each case's runs as many at once as the case makes them. Returns false when a run that
// must succeed did not exit 0.
bool integrity_floor(const std::string& tool, unsigned threads);

} // namespace bench
