// Many runs of the tool at once on one home: senders, drains and the session cache.
#include "fixtures/agent_registration.hpp"
#include "fixtures/files.hpp"
#include "fixtures/sandbox_home.hpp"
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "integrity/cases.hpp"
#include "integrity/ledger.hpp"
#include "integrity/load.hpp"
#include "integrity/session_cache.hpp"

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace hook_chain::integrity {
namespace fs = std::filesystem;

namespace {

// Counts a task as finished however it ends, a failure thrown included, so that what waits
// for all of them to finish is not left waiting.
struct CountedOnExit {
    std::atomic<std::size_t>& finished;
    ~CountedOnExit() { finished.fetch_add(1); }
};

// PREFIX and the number in three digits: "cache-session-007".
std::string numbered(std::string_view prefix, std::size_t number) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03zu", number);
    return std::string(prefix) + digits;
}

ToolRun hook_check_quietly(const fs::path& home, std::string_view session_id) {
    return run_quietly(hook_check_command(home, session_id), hook_check_texts);
}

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
    std::vector<std::string> tags;
    for (std::size_t i = 0; i < count; ++i) {
        tags.push_back(mailbox.next_tag());
    }
    std::vector<ToolRun> runs(count);
    harness::run_at_once(count, [&](std::size_t index) {
        std::this_thread::sleep_for(starts[index]);
        runs[index] = run_quietly(mailbox.deliver_command(tags[index]), deliver_texts);
        if (finished != nullptr) {
            finished->fetch_add(1);
        }
    });
    for (std::size_t index = 0; index < count; ++index) {
        mailbox.ledger().add_deliver(tags[index], tags[index], std::move(runs[index]));
    }
}

} // namespace

void concurrent_senders_lose_nothing(CaseRandom& random) {
    Mailbox mailbox("integrity-agent", "integrity-session");
    send_at_once(mailbox, random, loads.concurrent_senders, std::chrono::milliseconds(5), nullptr);
    mailbox.finish({.every_deliver_succeeds = true});
}

void concurrent_drains_print_each_once(CaseRandom& random) {
    Mailbox mailbox("integrity-agent", "integrity-session");
    const std::size_t loops = loads.drain_loops;
    std::atomic<std::size_t> sent{0};
    std::vector<std::vector<ToolRun>> drained(loops);
    std::vector<ToolRun> idled;
    // The senders and the loops start together; each loop runs hook-check after hook-check
    // until every sender has finished, and once more after that. The first loop runs hook-idle
    // for the session after each of its hook-checks, as the assistant does between turns.
    harness::run_at_once(loops + 1, [&](std::size_t index) {
        if (index == loops) {
            send_at_once(mailbox, random, loads.drain_senders, std::chrono::milliseconds(200),
                         &sent);
            return;
        }
        bool last = false;
        while (!last) {
            last = sent.load() == loads.drain_senders;
            drained[index].push_back(run_quietly(mailbox.hook_check_command(), hook_check_texts));
            if (index == 0) {
                idled.push_back(run_quietly(mailbox.hook_idle_command(), hook_idle_texts));
            }
        }
    });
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

void concurrent_hooks_keep_every_session(CaseRandom& random) {
    const SandboxHome home = setup_home();
    const std::size_t count = loads.agents;
    std::vector<CachedSession> entries;
    for (std::size_t i = 0; i < count; ++i) {
        // One length for every name, so that none holds another.
        entries.push_back({numbered("cache-session-", i + 1), numbered("cache-agent-", i + 1)});
        register_agent(home.path(), entries.back().agent, entries.back().session);
    }
    CacheWatch watch(home.path() / ".qel" / "zavery" / ".session-cache", entries);
    for (std::size_t round = 1; round <= loads.cache_rounds; ++round) {
        std::vector<ToolRun> runs(count);
        const auto starts = pauses(random, count, std::chrono::milliseconds(5));
        std::atomic<std::size_t> finished{0};
        // The hooks, and a reader of the cache while they run.
        harness::run_at_once(count + 1, [&](std::size_t index) {
            if (index == count) {
                watch.read_until(finished, count);
                return;
            }
            const CountedOnExit counted{finished};
            std::this_thread::sleep_for(starts[index]);
            runs[index] = hook_check_quietly(home.path(), entries[index].session);
        });
        harness::check(path_exists(watch.path()),
                       "no .session-cache after a round of concurrent hook-check runs");
        const CacheRead read = watch.judge_round(read_file(watch.path()));
        std::vector<std::string> missing;
        const ToolRun* first_missing = nullptr; // the run of the first session missing
        for (std::size_t i = 0; i < count; ++i) {
            if (!read.named[i]) {
                missing.push_back(entries[i].session);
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
        watch.check();
    }
}

} // namespace hook_chain::integrity
