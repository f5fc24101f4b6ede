// Many runs of the tool at once on one home: senders, drains and the session cache.
#include "fixtures/agent_registration.hpp"
#include "fixtures/files.hpp"
#include "fixtures/sandbox_home.hpp"
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "integrity/cases.hpp"
#include "integrity/ledger.hpp"
#include "integrity/load.hpp"

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace hook_chain::integrity {
namespace fs = std::filesystem;

namespace {

// For runs on a home that no Mailbox manages: the result goes to the caller and into no ledger.
ToolRun hook_check_quietly(const fs::path& home, std::string_view session_id) {
    return run_quietly(hook_check_command(home, session_id), hook_check_texts);
}

// Draws every pause in the calling thread before any run starts. The engine has no lock, and draws
// made inside the threads would come in an order set by the scheduler, so a seed would no longer
// replay the same pauses.
std::vector<std::chrono::nanoseconds> pauses(CaseRandom& random, std::size_t count,
                                             std::chrono::milliseconds stagger) {
    std::vector<std::chrono::nanoseconds> drawn;
    for (std::size_t i = 0; i < count; ++i) {
        drawn.push_back(random.moment_within(stagger));
    }
    return drawn;
}

// Sends `count` messages at once, each after its seeded pause of up to `stagger`, and records
// them in the mailbox's ledger; counts each finished run in `finished` when given.
void send_at_once(Mailbox& mailbox, CaseRandom& random, std::size_t count,
                  std::chrono::milliseconds stagger, std::atomic<std::size_t>* finished) {
    const auto starts = pauses(random, count, stagger);
    // The tags are also taken before the threads start, so message i has the same tag and pause
    // whatever the scheduling.
    std::vector<std::string> tags;
    for (std::size_t i = 0; i < count; ++i) {
        tags.push_back(mailbox.next_tag());
    }
    // Sized up front so that each thread writes only its own slot; nothing is reallocated under
    // another thread and no lock is needed.
    std::vector<ToolRun> runs(count);
    harness::run_at_once(count, [&](std::size_t index) {
        std::this_thread::sleep_for(starts[index]);
        runs[index] = run_quietly(mailbox.deliver_command(tags[index]), deliver_texts);
        // Counted only after the deliver has returned, so a reader that sees the full count knows
        // that every deliver has ended.
        if (finished != nullptr) {
            finished->fetch_add(1);
        }
    });
    // The ledger is filled from one thread once the runs are over, in index order rather than in
    // the order they finished.
    for (std::size_t index = 0; index < count; ++index) {
        mailbox.ledger().add_deliver(tags[index], tags[index], std::move(runs[index]));
    }
}

} // namespace

// Nothing reads the mailbox while the senders run, so the drain in finish has to find every
// message. A deliver that gives up because others hold the spool fails the case too, even though
// it lost nothing it had promised to keep.
void concurrent_senders_lose_nothing(CaseRandom& random) {
    Mailbox mailbox("integrity-agent", "integrity-session");
    send_at_once(mailbox, random, loads.concurrent_senders, std::chrono::milliseconds(5), nullptr);
    mailbox.finish({.every_deliver_succeeds = true});
}

// Senders and drains overlap, so two hook-checks may reach for the same message. The demand is the
// strict one: a message printed by two runs counts as repeated even if one of those runs exited
// with an error.
void concurrent_drains_print_each_once(CaseRandom& random) {
    Mailbox mailbox("integrity-agent", "integrity-session");
    const std::size_t loops = loads.drain_loops;
    std::atomic<std::size_t> sent{0};
    // Each loop appends only to its own list, and only the first loop touches `idled`, so the
    // threads share nothing but the atomic counter.
    std::vector<std::vector<ToolRun>> drained(loops);
    std::vector<ToolRun> idled;
    // The senders and the loops start together; each loop runs hook-check after hook-check
    // until every sender has finished, and once more after that. The first loop runs hook-idle
    // for the session after each of its hook-checks, as the assistant does between turns.
    harness::run_at_once(loops + 1, [&](std::size_t index) {
        // The last index is the sender side. It alone uses `random` and the mailbox's tags while
        // the threads run, and it starts its own group of threads for the delivers.
        if (index == loops) {
            send_at_once(mailbox, random, loads.drain_senders, std::chrono::milliseconds(200),
                         &sent);
            return;
        }
        bool last = false;
        while (!last) {
            // Read before the hook-check, not after it: if the last sender finishes during a run,
            // `last` is still false and one more run follows. That way each loop's final
            // hook-check starts when every deliver has ended.
            last = sent.load() == loads.drain_senders;
            drained[index].push_back(run_quietly(mailbox.hook_check_command(), hook_check_texts));
            if (index == 0) {
                idled.push_back(run_quietly(mailbox.hook_idle_command(), hook_idle_texts));
            }
        }
    });
    // Recorded loop by loop, so the ledger's order is not the order in time; the judgement counts
    // printings and does not depend on it.
    for (auto& runs : drained) {
        for (auto& run : runs) {
            mailbox.ledger().add_hook_check(std::move(run));
        }
    }
    for (auto& run : idled) {
        mailbox.ledger().add_hook_idle(std::move(run));
    }
    mailbox.finish({.once_across_all_runs = true, .every_deliver_succeeds = true});
}

// All sessions share one cache file. If two runs read it, each add their own entry and write it
// back, the later write can drop the earlier entry; this case looks for such a loss after each
// round.
void concurrent_hooks_keep_every_session(CaseRandom& random) {
    const SandboxHome home = setup_home();
    const std::size_t count = loads.agents;
    std::vector<std::string> agents;
    std::vector<std::string> sessions;
    for (std::size_t i = 0; i < count; ++i) {
        agents.push_back("cache-agent-" + std::to_string(i + 1));
        sessions.push_back("cache-session-" + std::to_string(i + 1));
        register_agent(home.path(), agents.back(), sessions.back());
    }
    const fs::path cache = home.path() / ".qel" / "zavery" / ".session-cache";
    // The home is kept between rounds, so the first round starts from the state left by
    // registration and later ones from the cache that earlier rounds wrote.
    for (std::size_t round = 1; round <= loads.cache_rounds; ++round) {
        std::vector<ToolRun> runs(count);
        const auto starts = pauses(random, count, std::chrono::milliseconds(5));
        harness::run_at_once(count, [&](std::size_t index) {
            std::this_thread::sleep_for(starts[index]);
            runs[index] = hook_check_quietly(home.path(), sessions[index]);
        });
        harness::check(path_exists(cache),
                       "no .session-cache after a round of concurrent hook-check runs");
        const std::string text = read_file(cache);
        // With exceptions off, text that does not parse gives a discarded value, which is not an
        // object, so a torn file fails the check below with its text shown.
        const auto entries = nlohmann::json::parse(text, nullptr, false);
        harness::check(
            entries.is_object(),
            {".session-cache is not one JSON object after a round of concurrent hook-check "
             "runs, got: ",
             text});
        std::vector<std::string> missing;
        const ToolRun* first_missing = nullptr; // the run of the first session missing
        for (std::size_t i = 0; i < count; ++i) {
            const auto entry = entries.find(sessions[i]);
            // An entry under the right session that names another agent counts as missing as well.
            if (entry == entries.end() || *entry != agents[i]) {
                missing.push_back(sessions[i]);
                // Points into `runs`, which is not resized after this and lives until the round
                // ends.
                first_missing = first_missing != nullptr ? first_missing : &runs[i];
            }
        }
        if (!missing.empty()) {
            harness::add_note("round " + std::to_string(round) + " of " +
                              std::to_string(loads.cache_rounds) + "; the run of " +
                              missing.front() + ":\n");
            harness::add_note(first_missing->transcript);
            harness::fail(std::to_string(missing.size()) + " of " + std::to_string(count) +
                          " sessions missing from .session-cache or naming another agent: " +
                          name_list(missing));
        }
    }
}

} // namespace hook_chain::integrity
