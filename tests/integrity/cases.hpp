// The integrity cases. Each runs the tool many times in one sandbox home, concurrently where
// its property needs it, and judges the whole by a property every message tool must keep.
#pragma once

#include "harness/case.hpp"
#include "integrity/case_random.hpp"

#include <span>

namespace hook_chain::integrity {

// Each takes the case's seeded choices (see registry.cpp, which makes them).

// concurrency_cases.cpp
void concurrent_senders_lose_nothing(CaseRandom& random);
void concurrent_drains_print_each_once(CaseRandom& random);
void concurrent_hooks_keep_every_session(CaseRandom& random);

// agents_case.cpp
void concurrent_agents_get_only_their_own_mail(CaseRandom& random);

// kill_cases.cpp
void killed_hook_check_loses_nothing(CaseRandom& random);
void killed_deliver_stores_all_or_nothing(CaseRandom& random);

// failure_cases.cpp
void unwritable_answer_keeps_message(CaseRandom& random);
void failed_deliver_stores_nothing(CaseRandom& random);

// answer_cases.cpp
void bodies_arrive_exact(CaseRandom& random);
void hostile_body_blocks_nothing(CaseRandom& random);
void hooks_ignore_strangers(CaseRandom& random);
void stalled_answer_blocks_no_run(CaseRandom& random);

// link_case.cpp
void planted_links_are_not_followed(CaseRandom& random);

// The registry: every case, ordered by name in ascending byte order.
std::span<const harness::CaseDescriptor> registry();

} // namespace hook_chain::integrity
