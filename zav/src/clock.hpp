#pragma once

#include "zav/run.hpp"

#include <cstdint>

namespace zav {

// The time `clock` tells, or the system clock's when it is empty, in Unix seconds.
std::int64_t unix_now(const Clock& clock);

} // namespace zav
