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

constexpr std::string_view agent = "integrity-agent";
constexpr std::string_view session = "integrity-session";
constexpr std::string_view sender = "integrity-sender";

ToolRun deliver_quietly(const fs::path& home, const std::string& body) {
    return run_quietly(deliver_command(home, agent, sender, body), deliver_texts);
}

ToolRun hook_check_quietly(const fs::path& home, std::string_view session_id) {
    return run_quietly(hook_check_command(home, session_id), hook_check_texts);
}

// Sends `count` messages at once, numbered from `first`, each after a seeded pause of up to
// `stagger`, and records them in the ledger.
void send_at_once(Ledger& ledger, const fs::path& home, std::size_t first, std::size_t count,
                  const std::vector<std::chrono::nanoseconds>& pauses,
                  std::atomic<std::size_t>* finished) {
    std::vector<ToolRun> runs(count);
    harness::run_at_once(count, [&](std::size_t index) {
        std::this_thread::sleep_for(pauses[index]);
        runs[index] = deliver_quietly(home, body_name(first + index));
        if (finished != nullptr) {
            finished->fetch_add(1);
        }
    });
    for (std::size_t index = 0; index < count; ++index) {
        ledger.add_deliver(body_name(first + index), body_name(first + index),
                           std::move(runs[index]));
    }
}

std::vector<std::chrono::nanoseconds> pauses(CaseRandom& random, std::size_t count,
                                             std::chrono::milliseconds stagger) {
    std::vector<std::chrono::nanoseconds> drawn;
    for (std::size_t i = 0; i < count; ++i) {
        drawn.push_back(random.moment_within(stagger));
    }
    return drawn;
}

} // namespace

void concurrent_senders_lose_nothing(CaseRandom& random) {
    const SandboxHome home = setup_home();
    const fs::path perch = register_agent(home.path(), agent, session);
    Ledger ledger;
    const std::size_t count = loads.concurrent_senders;
    send_at_once(ledger, home.path(), 1, count, pauses(random, count, std::chrono::milliseconds(5)),
                 nullptr);
    drain(ledger, home.path(), perch, session);
    ledger.read_pending(perch);
    ledger.judge();
}

void concurrent_drains_print_each_once(CaseRandom& random) {
    const SandboxHome home = setup_home();
    const fs::path perch = register_agent(home.path(), agent, session);
    Ledger ledger;
    const std::size_t senders = loads.drain_senders;
    const std::size_t loops = loads.drain_loops;
    const auto sender_pauses = pauses(random, senders, std::chrono::milliseconds(200));
    std::atomic<std::size_t> sent{0};
    std::vector<std::vector<ToolRun>> drained(loops);
    // The senders and the loops start together; each loop runs hook-check after hook-check
    // until every sender has finished, and once more after that.
    harness::run_at_once(loops + 1, [&](std::size_t index) {
        if (index == loops) {
            send_at_once(ledger, home.path(), 1, senders, sender_pauses, &sent);
            return;
        }
        bool last = false;
        while (!last) {
            last = sent.load() == senders;
            drained[index].push_back(hook_check_quietly(home.path(), session));
        }
    });
    for (auto& runs : drained) {
        for (auto& run : runs) {
            ledger.add_hook_check(std::move(run));
        }
    }
    drain(ledger, home.path(), perch, session);
    ledger.read_pending(perch);
    ledger.judge({.once_across_all_runs = true});
}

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
        const auto entries = nlohmann::json::parse(text, nullptr, false);
        harness::check(
            entries.is_object(),
            {".session-cache is not one JSON object after a round of concurrent hook-check "
             "runs, got: ",
             text});
        std::vector<std::string> missing;
        for (std::size_t i = 0; i < count; ++i) {
            const auto entry = entries.find(sessions[i]);
            if (entry == entries.end() || *entry != agents[i]) {
                missing.push_back(sessions[i]);
            }
        }
        if (!missing.empty()) {
            harness::add_note("round " + std::to_string(round) + " of " +
                              std::to_string(loads.cache_rounds) + "; one of its runs:\n");
            harness::add_note(runs.front().transcript);
            harness::fail(std::to_string(missing.size()) + " of " + std::to_string(count) +
                          " sessions missing from .session-cache or naming another agent: " +
                          name_list(missing));
        }
    }
}

} // namespace hook_chain::integrity
