// The seeded choices of one integrity case: every random moment and order a case uses comes
// from here, so that a failing case can be run again exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace hook_chain::integrity {

// The variable that fixes the seed; when it is not set, every run of a case draws a new one.
inline constexpr std::string_view seed_variable = "HOOK_CHAIN_SEED";

class CaseRandom {
public:
    // Takes the seed from HOOK_CHAIN_SEED (a decimal number) or draws one, and notes the line
    // that names it and the command line that replays the case (harness::note_replay): the
    // failure block and the failure's text in the JUnit report end with it. The
    // case's stream is derived from the seed and the case's name, so a case draws the same
    // choices whether it runs alone or beside others. An unreadable HOOK_CHAIN_SEED fails the
    // setup.
    explicit CaseRandom(std::string_view case_name);
    CaseRandom(const CaseRandom&) = delete;
    CaseRandom& operator=(const CaseRandom&) = delete;

    std::uint64_t seed() const noexcept { return seed_; }

    // A moment from zero to `span`, inclusive, evenly drawn.
    std::chrono::nanoseconds moment_within(std::chrono::nanoseconds span);
    // `count` moments from zero to `span`, one drawn in each of `count` equal parts of it, in a
    // seeded order: whatever the seed, every stretch of the span longer than two parts holds one
    // of them, so that a window in which a kill does harm is hit in every run.
    std::vector<std::chrono::nanoseconds> moments_across(std::chrono::nanoseconds span,
                                                         std::size_t count);
    // A number from 0 to `count` - 1.
    std::size_t below(std::size_t count);

private:
    std::uint64_t seed_;
    std::mt19937_64 engine_;
};

} // namespace hook_chain::integrity
