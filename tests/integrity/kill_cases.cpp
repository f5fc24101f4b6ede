// Runs killed at a seeded moment within the time an unkilled run takes.
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "integrity/cases.hpp"
#include "integrity/ledger.hpp"
#include "integrity/load.hpp"

#include <string>

namespace hook_chain::integrity {
namespace {

// A long body whose start is its tag: a body stored or printed in part shows as its tag without
// the rest.
std::string long_body(const std::string& tag) {
    std::string body = tag + " ";
    while (body.size() < 4000) {
        body += "all-or-nothing ";
    }
    return body + "end";
}

// A run after a killed one must still work.
void require_success(const ToolRun& run, const std::string& what) {
    if (run.exit_code != 0) {
        harness::add_note(run.transcript);
        harness::fail(what + " exited " + std::to_string(run.exit_code));
    }
}

} // namespace

void killed_hook_check_loses_nothing(CaseRandom& random) {
    Mailbox mailbox("kill-agent", "kill-session");
    // The span to kill within: an unkilled hook-check that has a message to print.
    mailbox.deliver_next();
    const auto kills = random.moments_across(mailbox.hook_check().duration, loads.kill_rounds);
    for (const auto kill : kills) {
        mailbox.deliver_next();
        mailbox.hook_check(kill);
        mailbox.hook_check();
    }
    mailbox.finish();
}

void killed_deliver_stores_all_or_nothing(CaseRandom& random) {
    Mailbox mailbox("kill-agent", "kill-session");
    auto send = [&](std::optional<std::chrono::nanoseconds> kill_after) -> const ToolRun& {
        std::string tag = mailbox.next_tag();
        std::string body = long_body(tag);
        return mailbox.deliver(std::move(tag), std::move(body), kill_after);
    };
    // The span to kill within: an unkilled deliver.
    const ToolRun& measured = send(std::nullopt);
    require_success(measured, "the first deliver");
    for (const auto kill : random.moments_across(measured.duration, loads.kill_rounds)) {
        send(kill);
        require_success(send(std::nullopt), "a deliver after a killed deliver");
        require_success(mailbox.hook_check(), "a hook-check after a killed deliver");
    }
    mailbox.finish({.printed_when_sent = true});
}

} // namespace hook_chain::integrity
