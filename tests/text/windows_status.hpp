// Windows status codes that more than one layer names. They sit in the lowest layer because
// the harness and the process layer (and the fake tool) each need them and neither may use
// the other.
#pragma once

#include <cstdint>

namespace hook_chain {

// STATUS_CONTROL_C_EXIT: the exit code a console's Ctrl+C leaves, which the harness also ends
// an interrupted run with and the process layer ends a child's job with.
inline constexpr std::uint32_t status_control_c_exit = 0xC000013A;

} // namespace hook_chain
