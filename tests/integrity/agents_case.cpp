// Several agents in one home, each with its own session and mail, all at once.
#include "fixtures/sandbox_home.hpp"
#include "harness/case_context.hpp"
#include "integrity/cases.hpp"
#include "integrity/ledger.hpp"
#include "integrity/load.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace hook_chain::integrity {
namespace {

// Counts a task as finished however it ends, a failure thrown included, so that the loops that
// run until every sender has finished are not left running.
struct CountedOnExit {
    std::atomic<std::size_t>& finished;
    ~CountedOnExit() { finished.fetch_add(1); }
};

} // namespace

void concurrent_agents_get_only_their_own_mail(CaseRandom& random) {
    const SandboxHome home = setup_home();
    const std::size_t count = loads.mail_agents;
    std::deque<Mailbox> mailboxes;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string letter(1, static_cast<char>('a' + i));
        mailboxes.emplace_back(home, "agent-" + letter, "session-" + letter);
    }
    std::size_t number = 0;
    // Mail waits for every agent before any hook runs: the first hook-check finds other agents'
    // rows pending beside its own.
    for (Mailbox& mailbox : mailboxes) {
        const std::string tag = body_name(++number);
        mailbox.deliver(tag, tag);
    }
    // Then senders to every agent in turn, and a loop of hook-check runs for each agent's
    // session, all at once; each loop runs until every sender has finished, and once more.
    struct Send {
        std::size_t agent;
        std::string tag;
        std::chrono::nanoseconds start;
        ToolRun run;
    };
    std::vector<Send> sends;
    for (std::size_t i = 0; i < count * loads.mail_per_agent; ++i) {
        sends.push_back({i % count,
                         body_name(++number),
                         random.moment_within(std::chrono::milliseconds(200)),
                         {}});
    }
    std::atomic<std::size_t> sent{0};
    std::vector<std::vector<ToolRun>> checks(count);
    // One hook-check alone first, while every agent's mail waits: a tool that hands over
    // another agent's rows shows it here whatever the loops below race for.
    checks[0].push_back(run_quietly(mailboxes[0].hook_check_command(), hook_check_texts));
    harness::run_at_once(count + 1, [&](std::size_t index) {
        if (index == count) {
            harness::run_at_once(sends.size(), [&](std::size_t at) {
                const CountedOnExit counted{sent};
                Send& send = sends[at];
                std::this_thread::sleep_for(send.start);
                send.run =
                    run_quietly(mailboxes[send.agent].deliver_command(send.tag), deliver_texts);
            });
            return;
        }
        bool last = false;
        while (!last && !harness::interrupted()) {
            last = sent.load() == sends.size();
            checks[index].push_back(
                run_quietly(mailboxes[index].hook_check_command(), hook_check_texts));
        }
    });
    for (Send& send : sends) {
        mailboxes[send.agent].ledger().add_deliver(send.tag, send.tag, std::move(send.run));
    }
    std::vector<const Mailbox*> all;
    for (std::size_t i = 0; i < count; ++i) {
        for (ToolRun& run : checks[i]) {
            mailboxes[i].ledger().add_hook_check(std::move(run));
        }
        mailboxes[i].drain();
        all.push_back(&mailboxes[i]);
    }
    judge_recipients(all);
    // Nothing is killed: each body is printed by one run, whatever the runs' exit codes.
    for (Mailbox& mailbox : mailboxes) {
        mailbox.finish({.once_across_all_runs = true});
    }
}

} // namespace hook_chain::integrity
