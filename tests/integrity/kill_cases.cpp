// Runs killed at a seeded moment within the time an unkilled run takes.
#include "fixtures/agent_registration.hpp"
#include "fixtures/sandbox_home.hpp"
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "integrity/cases.hpp"
#include "integrity/ledger.hpp"
#include "integrity/load.hpp"

#include <string>

namespace hook_chain::integrity {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view agent = "kill-agent";
constexpr std::string_view session = "kill-session";
constexpr std::string_view sender = "kill-sender";

// A long body whose start is its tag: a body stored or printed in part shows as its tag without
// the rest.
std::string long_body(const std::string& tag) {
    std::string body = tag + " ";
    while (body.size() < 4000) {
        body += "all-or-nothing ";
    }
    return body + "end";
}

} // namespace

void killed_hook_check_loses_nothing(CaseRandom& random) {
    const SandboxHome home = setup_home();
    const fs::path perch = register_agent(home.path(), agent, session);
    Ledger ledger;
    std::size_t number = 0;
    auto deliver_next = [&] {
        const std::string body = body_name(++number);
        ledger.add_deliver(
            body, body,
            run_quietly(deliver_command(home.path(), agent, sender, body), deliver_texts));
    };
    // The span to kill within: an unkilled hook-check that has a message to print.
    deliver_next();
    ToolRun measured = run_quietly(hook_check_command(home.path(), session), hook_check_texts);
    const auto span = measured.duration;
    ledger.add_hook_check(std::move(measured));
    for (std::size_t round = 0; round < loads.kill_rounds; ++round) {
        deliver_next();
        ledger.add_hook_check(run_quietly(hook_check_command(home.path(), session),
                                          hook_check_texts, random.moment_within(span)));
        ledger.add_hook_check(
            run_quietly(hook_check_command(home.path(), session), hook_check_texts));
    }
    drain(ledger, home.path(), perch, session);
    ledger.read_pending(perch);
    ledger.judge();
}

void killed_deliver_stores_all_or_nothing(CaseRandom& random) {
    const SandboxHome home = setup_home();
    const fs::path perch = register_agent(home.path(), agent, session);
    Ledger ledger;
    std::size_t number = 0;
    auto deliver_next = [&](std::optional<std::chrono::nanoseconds> kill_after) {
        const std::string tag = body_name(++number);
        std::string body = long_body(tag);
        ToolRun run = run_quietly(deliver_command(home.path(), agent, sender, body), deliver_texts,
                                  kill_after);
        if (!kill_after && run.exit_code != 0) {
            harness::add_note(run.transcript);
            harness::fail("deliver of " + tag + " exited " + std::to_string(run.exit_code) +
                          (number == 1 ? "" : " after a killed deliver"));
        }
        const auto duration = run.duration;
        ledger.add_deliver(tag, std::move(body), std::move(run));
        return duration;
    };
    // The span to kill within: an unkilled deliver.
    const auto span = deliver_next(std::nullopt);
    for (std::size_t round = 0; round < loads.kill_rounds; ++round) {
        deliver_next(random.moment_within(span));
        // A later deliver and hook-check still work.
        deliver_next(std::nullopt);
        ToolRun check = run_quietly(hook_check_command(home.path(), session), hook_check_texts);
        if (check.exit_code != 0) {
            harness::add_note(check.transcript);
            harness::fail("hook-check after a killed deliver exited " +
                          std::to_string(check.exit_code));
        }
        ledger.add_hook_check(std::move(check));
    }
    drain(ledger, home.path(), perch, session);
    ledger.read_pending(perch);
    ledger.judge({.printed_when_sent = true});
}

} // namespace hook_chain::integrity
