// How much each integrity case runs the tool.
//
// On Windows a process start costs tens of milliseconds, and under Wine, where the Windows
// build is checked, starts are served one at a time: the full loads would take minutes there
// for each run of the suite. The Windows build therefore runs fewer of each (the build defines
// HOOK_CHAIN_SMALL_LOADS); the properties and the checks are the same.
#pragma once

#include <cstddef>

namespace hook_chain::integrity {

struct Loads {
    std::size_t concurrent_senders; // deliver runs at once to one agent
    std::size_t drain_senders;      // deliver runs beside the hook-check loops
    std::size_t drain_loops;        // hook-check loops for one session at once
    std::size_t kill_rounds;        // rounds of a killed run in each killing case
    std::size_t agents;             // agents whose hooks run at once on the session cache
    std::size_t cache_rounds;       // rounds of those runs
    std::size_t mail_agents;        // agents in one home whose mail and hooks run at once
    std::size_t mail_per_agent;     // deliver runs to each of them beside their hooks
};

#ifdef HOOK_CHAIN_SMALL_LOADS
inline constexpr Loads loads{24, 12, 4, 8, 10, 2, 3, 4};
#else
inline constexpr Loads loads{120, 60, 4, 12, 40, 3, 4, 15};
#endif

// Whether the links case is left out unless asked for (--include-ignored). The Windows build
// makes a symbolic link only with the right to (or in developer mode), and under Wine, where it
// is checked, a link it makes does not lead to its target, so there is nothing to show (the
// build defines HOOK_CHAIN_LINKS_IGNORED).
#ifdef HOOK_CHAIN_LINKS_IGNORED
inline constexpr bool links_ignored = true;
#else
inline constexpr bool links_ignored = false;
#endif

} // namespace hook_chain::integrity
