/*
 * Builds the table of cases at compile time and hands it out as a read-only span. Each row pairs a
 * name with its function, and a static_assert stops the build when the rows are out of order, so a
 * new case must go in at its sorted place.
 */
#include "hook_chain/cases.hpp"

#include <array>

namespace hook_chain::cases {
namespace {

// The end position is 4 plus the name's length: hook_idle_sets_idle_ready has 25 characters,
// giving 29.
constexpr harness::CaseDescriptor row(std::string_view name, unsigned line, void (*function)()) {
    return {name,
            "tests/hook_chain",
            line,
            4,
            line,
            4 + static_cast<unsigned>(name.size()),
            false,
            false,
            harness::CaseKind::integration,
            function};
}

constexpr std::array descriptors{
    row("full_hook_chain_deliver_check_idle", 354, full_hook_chain_deliver_check_idle),
    row("hook_check_clears_idle_ready", 227, hook_check_clears_idle_ready),
    row("hook_check_drains_pending_message", 159, hook_check_drains_pending_message),
    row("hook_check_no_messages_returns_empty", 141, hook_check_no_messages_returns_empty),
    row("hook_idle_leaves_messages_for_poll", 266, hook_idle_leaves_messages_for_poll),
    row("hook_idle_sets_idle_ready", 247, hook_idle_sets_idle_ready),
    row("session_cache_populated_on_lookup", 316, session_cache_populated_on_lookup),
};

static_assert(harness::in_name_order(descriptors), "the registry must be ordered by name");

} // namespace

std::span<const harness::CaseDescriptor> registry() {
    // The array has static storage, so the span stays valid for the whole run.
    return descriptors;
}

} // namespace hook_chain::cases
