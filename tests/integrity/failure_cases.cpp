// Runs that cannot complete: an answer that cannot be written, a sentinel that cannot be made.
#include "fixtures/files.hpp"
#include "fixtures/paths.hpp"
#include "fixtures/platform.hpp"
#include "fixtures/sandbox_home.hpp"
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "integrity/cases.hpp"
#include "integrity/ledger.hpp"
#include "text/text.hpp"

#include <string>
#include <vector>

namespace hook_chain::integrity {
namespace fs = std::filesystem;

namespace {

struct Sink {
    process::StandardOutput output;
    std::string what; // for the failure message
};

} // namespace

void unwritable_answer_keeps_message(CaseRandom& random) {
    Mailbox mailbox("failure-agent", "failure-session");
    std::vector<Sink> sinks{
        {{process::StandardOutput::Kind::reader_gone, {}}, "a pipe whose reader has gone"}};
    // Not on Windows, which has no device that is always full.
    if (const auto full = platform::full_device()) {
        sinks.push_back({{process::StandardOutput::Kind::file, to_utf8(*full)}, to_utf8(*full)});
    }
    // Each sink twice, in a seeded order.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < 2 * sinks.size(); ++i) {
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(random.below(order.size() + 1)),
                     i % sinks.size());
    }
    for (const std::size_t sink : order) {
        const std::string tag = mailbox.next_tag();
        mailbox.deliver(tag, tag);
        const ToolRun& failed = mailbox.hook_check(std::nullopt, sinks[sink].output);
        const ToolRun& next = mailbox.hook_check();
        if (next.stdout_text.find(tag) == std::string::npos) {
            harness::add_note(failed.transcript);
            harness::add_note(next.transcript);
            harness::fail(tag +
                          " not printed by the hook-check after one whose standard output was " +
                          sinks[sink].what);
        }
    }
    mailbox.finish();
}

void failed_deliver_stores_nothing(CaseRandom& random) {
    Mailbox mailbox("failure-agent", "failure-session");
    const fs::path sentinel = mailbox.perch() / ".has-messages";
    for (std::size_t round = 0; round < 3; ++round) {
        // A directory where the sentinel goes, holding an entry so that it cannot be removed
        // as an empty directory either.
        make_directories(sentinel / "obstacle");
        // Sometimes with messages already waiting, sometimes without.
        if (random.below(2) == 0) {
            mailbox.deliver_next();
        }
        mailbox.deliver_next();
        if (!remove_tree(sentinel)) {
            harness::fail_setup("remove the obstacle " + to_utf8(sentinel));
        }
        // Once the obstacle is gone, a message sent now gets through.
        mailbox.deliver_next();
        mailbox.drain();
    }
    mailbox.finish({.printed_when_sent = true});
}

} // namespace hook_chain::integrity
