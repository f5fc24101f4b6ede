#include "harness/run_order.hpp"

namespace hook_chain::harness {

std::uint64_t uniform_below(std::mt19937_64& engine, std::uint64_t bound) {
    // 2^64 mod bound, in 64-bit arithmetic.
    const std::uint64_t rejected = (0 - bound) % bound;
    for (;;) {
        const std::uint64_t draw = engine();
        if (draw >= rejected) {
            return draw % bound;
        }
    }
}

std::uint64_t fresh_seed() {
    std::random_device device;
    // random_device yields 32 bits at a time on every library.
    const std::uint64_t high = device() & 0xFFFF'FFFFu;
    return ((high << 32) | (device() & 0xFFFF'FFFFu)) % drawn_seed_bound;
}

} // namespace hook_chain::harness
