// The bound on what a run keeps of each output, shared by both platform files of the process
// layer.
#pragma once

#include "process/process.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

namespace hook_chain::process {

// One output being kept: the bytes up to max_kept_output, and the count of those drained past it.
struct KeptOutput {
    std::string& bytes;
    std::uint64_t& left_out;

    // How many of `size` incoming bytes are kept; the rest are counted as left out.
    std::size_t take(std::size_t size) noexcept {
        const std::size_t room = max_kept_output - std::min(bytes.size(), max_kept_output);
        const std::size_t kept = std::min(size, room);
        left_out += size - kept;
        return kept;
    }
};

} // namespace hook_chain::process
