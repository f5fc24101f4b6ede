// Looks at eight bytes of a text at once for the few that an escaper must treat: most text
// holds none, and a word without them goes over in one step instead of eight.
#pragma once

#include <cstdint>
#include <cstring>

namespace zav::word_scan {

inline constexpr std::size_t size = sizeof(std::uint64_t);

// The eight bytes at `p`, in whatever order the machine keeps them (only whether one of them
// matches is asked, never which).
inline std::uint64_t load(const char* p) noexcept {
    std::uint64_t word = 0;
    std::memcpy(&word, p, size);
    return word;
}

inline constexpr std::uint64_t ones = 0x0101010101010101ULL;
inline constexpr std::uint64_t highs = 0x8080808080808080ULL;

// Whether a byte of `word` is 0x80 or above.
constexpr bool has_high(std::uint64_t word) noexcept {
    return (word & highs) != 0;
}

// Whether a byte of `word` is below `limit`, for a limit of at most 0x80.
constexpr bool has_below(std::uint64_t word, unsigned char limit) noexcept {
    return ((word - ones * limit) & ~word & highs) != 0;
}

// Whether a byte of `word` is `byte`.
constexpr bool has(std::uint64_t word, unsigned char byte) noexcept {
    const std::uint64_t matched = word ^ (ones * byte); // a zero byte where it matched
    return ((matched - ones) & ~matched & highs) != 0;
}

} // namespace zav::word_scan
