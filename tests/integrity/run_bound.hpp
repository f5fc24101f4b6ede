// How long a run of the tool may take before the suite holds it stuck: every run ends by itself,
// whatever another run is doing (one stalled on a reader that stopped reading included).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace hook_chain::integrity {

// The variable that shortens the bound, in whole seconds from 1 to 60.
inline constexpr std::string_view run_bound_variable = "HOOK_CHAIN_RUN_BOUND";

// 60 s, or HOOK_CHAIN_RUN_BOUND seconds; an unreadable value fails the case's setup.
std::chrono::seconds run_bound();

// When the suite ends a run that is still going: the bound and a margin of a quarter of it (at
// least a second), for a loaded machine.
std::chrono::seconds run_deadline();

// "75 s"
std::string seconds_text(std::chrono::seconds span);

} // namespace hook_chain::integrity
