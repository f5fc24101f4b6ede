// The account of one integrity case: every deliver and hook-check run it made, what each one
// printed, and the rows still pending at the end, judged by the properties every message tool
// must keep.
//
// A message is printed when its whole body appears in the output of a hook-check run; lost
// when a deliver that exited 0 sent it, no hook-check output (of a run that ended on its own or
// was killed) holds it, and no row of it is pending at the end; duplicated when two hook-check
// runs that both exited 0 printed it.
#pragma once

#include "runner/tool_runner.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain::integrity {

// The body of message `number` of a case: "body-017". Every body of a case is unique, and all
// have the same length, so that one never holds another.
std::string body_name(std::size_t number);

// What a case demands beyond "none lost, none duplicated".
struct Demands {
    // A body is printed by exactly one hook-check run, whatever the runs' exit codes (for a
    // case that kills no hook-check).
    bool once_across_all_runs = false;
    // A body that a deliver exited 0 for must be printed: a pending row is no excuse.
    bool printed_when_sent = false;
};

class Ledger {
public:
    // `tag` is the start that every body of a message begins with (its body_name), `body` the
    // whole body sent.
    void add_deliver(std::string tag, std::string body, ToolRun run);
    void add_hook_check(ToolRun run);
    // The bodies of the rows pending at the end, read from the agent's spool when there is one.
    void read_pending(const std::filesystem::path& perch);

    // The bodies that run `index` of add_hook_check's order printed.
    std::size_t hook_check_runs() const noexcept { return checks_.size(); }
    bool printed_by(std::size_t check_index, std::string_view body) const;

    // Fails the case, naming every property that broke and the bodies concerned, with the
    // transcripts of a few of the runs concerned; returns when all hold.
    void judge(const Demands& demands = {}) const;

private:
    struct Sent {
        std::string tag;
        std::string body;
        ToolRun run;
    };

    std::vector<Sent> sent_;
    std::vector<ToolRun> checks_;
    std::vector<std::string> pending_;
};

// Runs the command with its transcript kept in the result rather than reported, ended at
// `kill_after` when given: the runs of a case that makes hundreds of them.
ToolRun run_quietly(const process::Command& command, RunFailureTexts texts,
                    std::optional<std::chrono::nanoseconds> kill_after = std::nullopt);

// Runs hook-check for the session until the agent's spool has no pending row (at most
// `max_runs` times), recording each run in the ledger.
void drain(Ledger& ledger, const std::filesystem::path& home, const std::filesystem::path& perch,
           std::string_view session, int max_runs = 6);

// Whether the perch's spool holds a pending row; false when there is no spool.
bool has_pending(const std::filesystem::path& perch);

// A list of names for a failure message, cut after `shown` with the number left out:
// "body-017, body-118 and 3 more".
std::string name_list(const std::vector<std::string>& names, std::size_t shown = 10);

} // namespace hook_chain::integrity
