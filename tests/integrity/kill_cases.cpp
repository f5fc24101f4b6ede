// Runs killed at a seeded moment within the time an unkilled run takes.
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "integrity/cases.hpp"
#include "integrity/ledger.hpp"
#include "integrity/load.hpp"

#include <algorithm>
#include <chrono>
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

// How many unkilled runs a span to kill within is measured on, after the first.
constexpr std::size_t measured_runs = 3;

// The span to kill within: the longest of a few unkilled runs made by `run_once`, after a first
// that is not counted. A first run may do more than the rest (fill a cache, create the spool),
// and one run alone may be slower or quicker than most; kills spread over a span either makes
// too long land past the end of the runs they are meant to cut.
template <class RunOnce> std::chrono::nanoseconds warm_span(RunOnce run_once) {
    run_once();
    std::chrono::nanoseconds longest{};
    for (std::size_t i = 0; i < measured_runs; ++i) {
        longest = std::max(longest, run_once());
    }
    return longest;
}

} // namespace

void killed_hook_check_loses_nothing(CaseRandom& random) {
    Mailbox mailbox("kill-agent", "kill-session");
    // The span to kill within: unkilled hook-checks that each have a message to print.
    const auto span = warm_span([&] {
        mailbox.deliver_next();
        return mailbox.hook_check().duration;
    });
    const auto kills = random.moments_across(span, loads.kill_rounds);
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
    // The span to kill within: unkilled delivers.
    const auto span = warm_span([&] {
        const ToolRun& measured = send(std::nullopt);
        require_success(measured, "an unkilled deliver");
        return measured.duration;
    });
    for (const auto kill : random.moments_across(span, loads.kill_rounds)) {
        send(kill);
        require_success(send(std::nullopt), "a deliver after a killed deliver");
        require_success(mailbox.hook_check(), "a hook-check after a killed deliver");
    }
    mailbox.finish({.printed_when_sent = true});
}

} // namespace hook_chain::integrity
