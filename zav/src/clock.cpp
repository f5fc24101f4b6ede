/*
 * Lets a supplied clock replace the system one; calling an empty std::function would throw, hence
 * the test.
 */
#include "clock.hpp"

#include <chrono>

namespace zav {

std::int64_t unix_now(const Clock& clock) {
    if (clock) {
        return clock();
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

} // namespace zav
