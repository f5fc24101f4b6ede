// The bound on what a run keeps of each output, shared by both platform files of the process
// layer.
#pragma once

#include "process/process.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

namespace hook_chain::process {

// One output being kept: the bytes up to max_kept_output, the count of those drained past it,
// and whether those hold anything but white space.
struct KeptOutput {
    std::string& bytes;
    std::uint64_t& left_out;
    bool& left_out_not_white_space;
    WhiteSpaceScan scan{};
    bool crossed = false;

    // How many of `size` incoming bytes are kept; the rest are counted as left out.
    std::size_t take(std::size_t size) noexcept {
        const std::size_t room =
            crossed ? 0 : max_kept_output - std::min(bytes.size(), max_kept_output);
        const std::size_t kept = std::min(size, room);
        left_out += size - kept;
        return kept;
    }

    // Judges the `size` bytes past the bound that take() counted, without keeping them. The
    // first time, a character that the bound cut in two moves from the kept bytes to the left
    // out ones: the kept part then ends where a character starts, and the cut character is
    // judged whole.
    void leave_out(const char* data, std::size_t size) noexcept {
        if (size == 0) {
            return;
        }
        if (!crossed) {
            crossed = true;
            const std::size_t tail = incomplete_utf8_tail(bytes);
            scan.feed(std::string_view(bytes).substr(bytes.size() - tail));
            bytes.resize(bytes.size() - tail);
            left_out += tail;
        }
        scan.feed({data, size});
        left_out_not_white_space = !scan.only_white_space();
    }
};

} // namespace hook_chain::process
