// The seven cases. Each builds its own sandbox home, runs the tool and checks what it left.
#pragma once

#include "harness/case.hpp"

#include <span>

namespace hook_chain::cases {

// delivery_cases.cpp
void hook_check_no_messages_returns_empty();
void hook_check_drains_pending_message();

// session_cache_case.cpp
void session_cache_populated_on_lookup();

// idle_state_cases.cpp
void hook_idle_sets_idle_ready();
void hook_check_clears_idle_ready();
void hook_idle_leaves_messages_for_poll();

// full_chain_case.cpp
void full_hook_chain_deliver_check_idle();

// The registry: every case, ordered by name in ascending byte order.
std::span<const harness::CaseDescriptor> registry();

} // namespace hook_chain::cases
