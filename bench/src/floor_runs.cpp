/*
 * Gives each case a fresh home, runs the tool there one child at a time and keeps only whether the
 * exit codes were 0. A table entry couples an agent and a session with a body; run_case prepares
 * the home, registers the agent and hands the perch path to the body, which may plant files there
 * before it starts a hook. Since cases share no home, the workers of spread_floor can take them
 * from one atomic counter.
 */
#include "floor_runs.hpp"

#include "child_run.hpp"
#include "direct_home.hpp"

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace bench {
namespace {

// The three home variables keep the tool inside the case's own home. A null session adds no
// ZAV_SESSION_ID, which is how deliver is run.
EnvVars tool_env(const DirectHome& home, const char* session) {
    EnvVars env{
        {"HOME", home.path()}, {"USERPROFILE", home.path()}, {"QEL_HOME", home.path() + "/.qel"}};
    if (session != nullptr) {
        env.emplace_back("ZAV_SESSION_ID", session);
    }
    return env;
}

// The object stays open until the end so that the Stop field can be added: "s1" with stop gives
// {"session_id":"s1","hook_event_name":"Stop"}. Nothing is escaped, so a session must hold no
// quote or backslash.
std::string payload(const char* session, bool stop) {
    std::string text = std::string(R"({"session_id":")") + session + '"';
    if (stop) {
        text += R"(,"hook_event_name":"Stop")";
    }
    return text + '}';
}

bool hook(const std::string& tool, const DirectHome& home, const char* command,
          const char* session) {
    // The string_view makes this a comparison of text; two char pointers would be compared by
    // address.
    const bool stop = std::string_view(command) == "hook-idle";
    return run_child({tool, {command}, tool_env(home, session), {}, payload(session, stop)})
               .exit_code == 0;
}

// One case: a home built as the case builds it, then its runs.
struct Case {
    const char* agent;
    const char* session;
    bool (*body)(const std::string& tool, const DirectHome& home, const std::string& perch,
                 const Case& self);
};

bool run_case(const std::string& tool, const Case& c) {
    const DirectHome home;
    home.write_settings(tool);
    const std::string perch = home.register_agent(c.agent, c.session);
    // The home is a local, so it outlasts the tool runs of the body and goes before the next case
    // starts.
    return c.body(tool, home, perch, c);
}

bool full_chain(const std::string& tool, const DirectHome& home, const std::string&,
                const Case& c) {
    const bool delivered = run_child({tool,
                                      {"deliver", c.agent, "test-sender"},
                                      tool_env(home, nullptr),
                                      {},
                                      "Chain test message\n"})
                               .exit_code == 0;
    // A failed run skips the ones after it, so a failing chain is also a shorter one.
    return delivered && hook(tool, home, "hook-check", c.session) &&
           hook(tool, home, "hook-idle", c.session);
}

bool clears_idle_ready(const std::string& tool, const DirectHome& home, const std::string& perch,
                       const Case& c) {
    write_whole_file(perch + "/.idle-ready", "");
    return hook(tool, home, "hook-check", c.session);
}

bool drains_pending(const std::string& tool, const DirectHome& home, const std::string& perch,
                    const Case& c) {
    // Seeding the spool directly spares a deliver run; only the chain case pays for one.
    seed_spool(perch, "friend", "Hello from integration test", 1);
    write_whole_file(perch + "/.has-messages", "");
    return hook(tool, home, "hook-check", c.session);
}

bool plain_check(const std::string& tool, const DirectHome& home, const std::string&,
                 const Case& c) {
    return hook(tool, home, "hook-check", c.session);
}

bool idle_with_inbox(const std::string& tool, const DirectHome& home, const std::string& perch,
                     const Case& c) {
    write_whole_file(perch + "/inbox/1700000000000000000-99999.msg",
                     "__REPLY_TO__:late-sender\nLate message for idle drain");
    return hook(tool, home, "hook-idle", c.session);
}

bool plain_idle(const std::string& tool, const DirectHome& home, const std::string&,
                const Case& c) {
    return hook(tool, home, "hook-idle", c.session);
}

// The suite's seven cases, in its order.
constexpr std::array<Case, 7> cases{{
    {"chain-agent", "test-session-chain-007", full_chain},
    {"idle-agent", "test-session-idle-003", clears_idle_ready},
    {"msg-agent", "test-session-msg-002", drains_pending},
    {"empty-agent", "test-session-empty-001", plain_check},
    {"idle-drain-agent", "test-session-idle-drain-005", idle_with_inbox},
    {"idle-set-agent", "test-session-idle-004", plain_idle},
    {"cache-agent", "test-session-cache-006", plain_check},
}};

} // namespace

bool chain_floor(const std::string& tool) {
    // Relies on the full chain being the first entry of the table.
    return run_case(tool, cases[0]);
}

bool spread_floor(const std::string& tool, unsigned threads) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    auto work = [&] {
        // next++ hands out each index once; a worker stops at its first index past the end.
        for (std::size_t i = next++; i < cases.size(); i = next++) {
            if (!run_case(tool, cases[i])) {
                // Only ever set to false, and the remaining cases still run.
                ok = false;
            }
        }
    };
    if (threads <= 1) {
        work();
        return ok;
    }
    std::vector<std::thread> workers;
    // No more workers than cases: 16 threads asked for start 7.
    for (unsigned t = 0; t < threads && t < cases.size(); ++t) {
        workers.emplace_back(work);
    }
    for (auto& worker : workers) {
        worker.join();
    }
    return ok;
}

} // namespace bench
