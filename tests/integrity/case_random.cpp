/*
 * Turns one 64-bit seed and a case's name into the numbers behind that case's pauses, orders and
 * kill moments. The constructor settles the seed first, from the environment or fresh, then starts
 * the engine from it and a hash of the name, and notes how to replay. Draws share that one engine,
 * so a result depends on which draws came before it as well as on the seed.
 */
#include "integrity/case_random.hpp"

#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "harness/run_order.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace hook_chain::integrity {
namespace {

// FNV-1a: the same on every platform and standard library, unlike std::hash, so that a seed
// printed on one machine replays on another.
std::uint64_t name_hash(std::string_view name) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : name) {
        // Without the cast a byte above 127 would be sign-extended where char is signed, and the
        // hash would differ between platforms.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::uint64_t chosen_seed() {
    const char* text = std::getenv(std::string(seed_variable).c_str());
    if (text == nullptr || *text == '\0') {
        return harness::fresh_seed();
    }
    const std::string_view value(text);
    std::uint64_t seed = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seed);
    // "12x" parses as 12 but stops at the x, so the end is checked as well as the error.
    if (error != std::errc() || end != value.data() + value.size()) {
        harness::fail_setup("read " + std::string(seed_variable) + " \"" + std::string(value) +
                            "\": not a decimal number below 2^64");
    }
    return seed;
}

// The engine and seed_seq are specified to the bit, so their numbers are the same everywhere;
// the standard distributions are not, which is why the draws below reduce raw numbers.
std::mt19937_64 engine_for(std::uint64_t seed, std::string_view case_name) {
    const std::uint64_t hash = name_hash(case_name);
    // seed_seq keeps 32 bits of each value, so both halves are passed; otherwise seeds differing
    // only above bit 31 would draw alike.
    std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                           static_cast<std::uint32_t>(hash),
                           static_cast<std::uint32_t>(hash >> 32)};
    return std::mt19937_64(sequence);
}

} // namespace

CaseRandom::CaseRandom(std::string_view case_name)
    : seed_(chosen_seed()), engine_(engine_for(seed_, case_name)) {
    harness::note_replay("seed " + std::to_string(seed_) + ": this case's choices again with " +
                         std::string(seed_variable) + "=" + std::to_string(seed_) +
                         " and --exact " + std::string(case_name));
}

std::chrono::nanoseconds CaseRandom::moment_within(std::chrono::nanoseconds span) {
    // The 1 makes the span itself reachable: 5 ns gives six values, 0 to 5. The span must not be
    // negative.
    const auto range = static_cast<std::uint64_t>(span.count()) + 1;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(engine_() % range));
}

std::vector<std::chrono::nanoseconds> CaseRandom::moments_across(std::chrono::nanoseconds span,
                                                                 std::size_t count) {
    std::vector<std::chrono::nanoseconds> moments;
    // Whole nanoseconds: 10 ns in 4 parts gives parts of 2 ns, so no moment passes 8. The count
    // must not be zero.
    const auto part = span / static_cast<std::int64_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
        moments.push_back(part * static_cast<std::int64_t>(i) + moment_within(part));
    }
    // A Fisher-Yates shuffle; it stops at 2 because a single element has no choice left.
    for (std::size_t i = count; i > 1; --i) {
        std::swap(moments[i - 1], moments[below(i)]);
    }
    return moments;
}

// The count must be above zero, since it is the divisor.
std::size_t CaseRandom::below(std::size_t count) {
    return static_cast<std::size_t>(engine_() % count);
}

} // namespace hook_chain::integrity
