// The order a shuffled run takes its cases in, drawn from a seed so that the same seed gives the
// same orders on every platform. The standard library's shuffle and distributions are not
// specified to the bit (each library draws differently), so both are done here over
// std::mt19937_64, whose output the standard does fix.
#pragma once

#include <cstdint>
#include <random>
#include <span>

namespace hook_chain::harness {

// A number from 0 to `bound` - 1, each as likely (`bound` >= 1): draws below 2^64 mod `bound`
// are drawn again, so that the rest fall evenly on the remainders.
std::uint64_t uniform_below(std::mt19937_64& engine, std::uint64_t bound);

// Fisher-Yates from the last place down: place i takes the element at uniform_below(i + 1).
template <typename T> void shuffle(std::span<T> items, std::mt19937_64& engine) {
    for (std::size_t i = items.size(); i > 1; --i) {
        const auto j = static_cast<std::size_t>(uniform_below(engine, i));
        if (j != i - 1) {
            std::swap(items[i - 1], items[j]);
        }
    }
}

// The orders of the rounds of one run: round after round, each a shuffle of the selection as
// the table has it, all drawn from one engine seeded with the run's seed.
class RunOrder {
public:
    explicit RunOrder(std::uint64_t seed) : engine_(seed) {}

    template <typename T> void next_round(std::span<T> items) { shuffle(items, engine_); }

private:
    std::mt19937_64 engine_;
};

// The seeds the suite draws are below 2^53: every one of them is a number that a double holds
// exactly, so that a reader that takes the report's numbers for JavaScript's (junit2json and
// its kind) shows the seed that replays the run. A seed given on the command line may be any
// 64-bit number.
inline constexpr std::uint64_t drawn_seed_bound = std::uint64_t{1} << 53;

// A seed drawn anew, below drawn_seed_bound: for a run that asked for --shuffle without one,
// and for a case's choices when no seed is given.
std::uint64_t fresh_seed();

} // namespace hook_chain::harness
