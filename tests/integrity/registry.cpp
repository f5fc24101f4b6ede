/*
 * Lists the suite's cases once, by name and function, and turns that list at compile time into the
 * harness's descriptors. Each descriptor runs its case through its own instantiation of run_entry,
 * which makes the case's CaseRandom from the same name. main passes the finished array to the
 * harness through registry().
 */
#include "integrity/cases.hpp"
#include "integrity/load.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace hook_chain::integrity {
namespace {

struct Entry {
    std::string_view name;
    void (*body)(CaseRandom&);
    bool ignored = false;
};

// Each name once: the harness's case and the seed's stream both take it from here.
constexpr std::array entries{
    Entry{"bodies_arrive_exact", bodies_arrive_exact},
    Entry{"concurrent_agents_get_only_their_own_mail", concurrent_agents_get_only_their_own_mail},
    Entry{"concurrent_drains_print_each_once", concurrent_drains_print_each_once},
    Entry{"concurrent_hooks_keep_every_session", concurrent_hooks_keep_every_session},
    Entry{"concurrent_senders_lose_nothing", concurrent_senders_lose_nothing},
    Entry{"failed_deliver_stores_nothing", failed_deliver_stores_nothing},
    Entry{"hooks_ignore_strangers", hooks_ignore_strangers},
    Entry{"hostile_body_blocks_nothing", hostile_body_blocks_nothing},
    Entry{"killed_deliver_stores_all_or_nothing", killed_deliver_stores_all_or_nothing},
    Entry{"killed_hook_check_loses_nothing", killed_hook_check_loses_nothing},
    Entry{"planted_links_are_not_followed", planted_links_are_not_followed, links_ignored},
    Entry{"stalled_answer_blocks_no_run", stalled_answer_blocks_no_run},
    Entry{"unwritable_answer_keeps_message", unwritable_answer_keeps_message},
};

// The index is a template argument, so run_entry<index> is a plain function without parameters
// that still knows its entry.
template <std::size_t index> void run_entry() {
    CaseRandom random(entries[index].name);
    entries[index].body(random);
}

// Descriptors keep the order of entries: index 10 gives planted_links_are_not_followed, whose
// ignored flag is links_ignored.
template <std::size_t... index> constexpr auto make_descriptors(std::index_sequence<index...>) {
    return std::array{harness::CaseDescriptor{entries[index].name, "tests/integrity", 0, 0, 0, 0,
                                              entries[index].ignored, false,
                                              harness::CaseKind::integration, run_entry<index>}...};
}

constexpr auto descriptors = make_descriptors(std::make_index_sequence<entries.size()>());

// An entry added out of order stops the build here.
static_assert(harness::in_name_order(descriptors), "the registry must be ordered by name");

} // namespace

// The span stays valid for the whole program, as descriptors has static storage.
std::span<const harness::CaseDescriptor> registry() {
    return descriptors;
}

} // namespace hook_chain::integrity
