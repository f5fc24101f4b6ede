// Runs that cannot complete: an answer that cannot be written, a sentinel that cannot be made.
#include "fixtures/agent_registration.hpp"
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

constexpr std::string_view agent = "failure-agent";
constexpr std::string_view session = "failure-session";
constexpr std::string_view sender = "failure-sender";

struct Sink {
    process::StandardOutput output;
    std::string what; // for the failure message
};

} // namespace

void unwritable_answer_keeps_message(CaseRandom& random) {
    const SandboxHome home = setup_home();
    const fs::path perch = register_agent(home.path(), agent, session);
    std::vector<Sink> sinks{
        {{process::StandardOutput::Kind::reader_gone, {}}, "a pipe whose reader has gone"}};
    // Not on Windows, which has no device that is always full.
    if (const auto full = platform::full_device()) {
        sinks.push_back({{process::StandardOutput::Kind::file, to_utf8(*full)}, to_utf8(*full)});
    }
    Ledger ledger;
    std::size_t number = 0;
    // Each sink twice, in a seeded order.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < 2 * sinks.size(); ++i) {
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(random.below(order.size() + 1)),
                     i % sinks.size());
    }
    for (const std::size_t sink : order) {
        const std::string body = body_name(++number);
        ledger.add_deliver(
            body, body,
            run_quietly(deliver_command(home.path(), agent, sender, body), deliver_texts));
        process::Command unwritable = hook_check_command(home.path(), session);
        unwritable.output = sinks[sink].output;
        const ToolRun failed = run_quietly(unwritable, hook_check_texts);
        ToolRun next = run_quietly(hook_check_command(home.path(), session), hook_check_texts);
        if (next.stdout_text.find(body) == std::string::npos) {
            harness::add_note(failed.transcript);
            harness::add_note(next.transcript);
            harness::fail(body +
                          " not printed by the hook-check after one whose standard output "
                          "was " +
                          sinks[sink].what);
        }
        ledger.add_hook_check(std::move(next));
    }
    drain(ledger, home.path(), perch, session);
    ledger.read_pending(perch);
    ledger.judge();
}

void failed_deliver_stores_nothing(CaseRandom& random) {
    const SandboxHome home = setup_home();
    const fs::path perch = register_agent(home.path(), agent, session);
    const fs::path sentinel = perch / ".has-messages";
    Ledger ledger;
    std::size_t number = 0;
    auto deliver_next = [&] {
        const std::string body = body_name(++number);
        ledger.add_deliver(
            body, body,
            run_quietly(deliver_command(home.path(), agent, sender, body), deliver_texts));
    };
    for (std::size_t round = 0; round < 3; ++round) {
        // A directory where the sentinel goes, holding an entry so that it cannot be removed
        // as an empty directory either.
        make_directories(sentinel / "obstacle");
        // Sometimes with messages already waiting, sometimes without.
        if (random.below(2) == 0) {
            deliver_next();
        }
        deliver_next();
        if (!remove_tree(sentinel)) {
            harness::fail_setup("remove the obstacle " + to_utf8(sentinel));
        }
        // Once the obstacle is gone, a message sent now gets through.
        deliver_next();
        drain(ledger, home.path(), perch, session);
    }
    ledger.read_pending(perch);
    ledger.judge({.printed_when_sent = true});
}

} // namespace hook_chain::integrity
