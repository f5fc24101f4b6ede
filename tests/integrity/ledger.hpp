// The account of one integrity case: every deliver and hook-check run it made, what each one
// printed, and the rows still pending at the end, judged by the properties every message tool
// must keep.
//
// A message is printed when its whole body appears in the output of a hook-check run (as its
// bytes, or as the decoded text of message elements of the run's answer), once for each time it
// appears there; lost when a deliver that exited 0 sent it, no hook-check output (of
// a run that ended on its own or was killed) holds it, and no row of it is pending at the end;
// duplicated when it appears twice in one hook-check output, or in the outputs of two hook-check
// runs that both exited 0; never handed over when its row is still pending after the drain (see
// Mailbox::drain) and no hook-check run that exited 0 printed it.
#pragma once

#include "fixtures/sandbox_home.hpp"
#include "harness/check.hpp"
#include "runner/tool_runner.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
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
    // A body that a deliver exited 0 for must be printed by a hook-check run that exited 0.
    bool printed_when_sent = false;
    // Every deliver exits 0: runs at once each wait their turn for the spool rather than give up
    // (for a case whose delivers nothing kills and nothing else hinders).
    bool every_deliver_succeeds = false;
};

class Ledger {
public:
    // `tag` is the start that every body of a message begins with (its body_name), `body` the
    // whole body sent.
    const ToolRun& add_deliver(std::string tag, std::string body, ToolRun run);
    const ToolRun& add_hook_check(ToolRun run);
    // A hook-idle run, kept for the failure's evidence: what it does shows in the hook-check
    // runs after it.
    const ToolRun& add_hook_idle(ToolRun run);
    // How many messages the last hook-check run added printed that no hook-check run before it
    // printed and exited 0.
    std::size_t newly_printed_by_last_check() const;
    // The bodies of the rows pending at the end, read from the agent's spool when there is one.
    void read_pending(const std::filesystem::path& perch);

    // The messages of this ledger that a hook-check run of `other` printed: each one's tag
    // with its deliver run and the first such run.
    struct Misdelivered {
        std::string tag;
        const ToolRun* deliver;
        const ToolRun* printer;
    };
    std::vector<Misdelivered> printed_by(const Ledger& other) const;
    // How many runs the ledger holds.
    std::size_t runs_made() const noexcept { return sent_.size() + checks_.size(); }

    // Fails the case, naming every property that broke and the bodies concerned, with the
    // transcripts of a few of the runs concerned; returns when all hold.
    void judge(const Demands& demands = {}) const;

private:
    struct Sent {
        std::string tag;
        std::string body;
        ToolRun run;
    };

    // How many times hook-check run number `check` printed `body`: as its bytes, or as the
    // decoded text of message elements of its answer (see body_readings), whichever is more.
    std::size_t times_printed(std::size_t check, std::string_view body) const;

    // Deques: a run handed out by reference stays where it is as more are added.
    std::deque<Sent> sent_;
    std::deque<ToolRun> checks_;
    // The decoded texts of each hook-check's message elements, by the run's place in checks_.
    std::deque<std::vector<std::string>> answers_;
    std::deque<ToolRun> idles_;
    std::vector<std::string> pending_;
};

// Runs the command with its transcript kept in the result rather than reported, ended at
// `kill_after` when given: the runs of a case that makes hundreds of them.
ToolRun run_quietly(const process::Command& command, RunFailureTexts texts,
                    std::optional<std::chrono::nanoseconds> kill_after = std::nullopt);

// One agent's mailbox in a sandbox home of its own, and the ledger of the runs made on it:
// what most integrity cases work on.
class Mailbox {
public:
    // A new sandbox home with the agent registered under the session.
    Mailbox(std::string_view agent, std::string_view session);
    // The agent registered under the session in `home`, which other mailboxes share and which
    // outlives them all.
    Mailbox(const SandboxHome& home, std::string_view agent, std::string_view session);

    const std::filesystem::path& home() const noexcept { return home_path_; }
    const std::string& agent() const noexcept { return agent_; }
    const std::filesystem::path& perch() const noexcept { return perch_; }
    Ledger& ledger() noexcept { return ledger_; }
    const Ledger& ledger() const noexcept { return ledger_; }

    // The next message's tag, body-001 upwards.
    std::string next_tag() { return body_name(++sent_); }

    // Sends `body`, which starts with `tag`, by deliver (ended at `kill_after` when given) and
    // records the run.
    const ToolRun& deliver(std::string tag, std::string body,
                           std::optional<std::chrono::nanoseconds> kill_after = std::nullopt);
    // Sends the next message, whose body is its tag.
    const ToolRun& deliver_next(std::optional<std::chrono::nanoseconds> kill_after = std::nullopt);
    // Runs hook-check for the session (ended at `kill_after` when given, its standard output
    // where `output` says) and records the run.
    const ToolRun& hook_check(std::optional<std::chrono::nanoseconds> kill_after = std::nullopt,
                              process::StandardOutput output = {});
    // Runs hook-idle for the session (as the assistant does between turns) and records the run.
    const ToolRun& hook_idle();
    // Drains to the end: hook-idle and then hook-check, again and again, until a hook-check
    // exits 0 having printed no message that no hook-check which exited 0 printed before it. A tool
    // that hands over any number of messages at a time gets there; the drain gives up after as many
    // rounds as there were rows pending when it began, and a few more, and what is pending then was
    // never handed over (see Ledger::judge).
    void drain(harness::SourceLocation where = harness::SourceLocation::current());
    // Drains, reads the rows still pending and judges the ledger. A failure points at the
    // case's line that called it (see harness::CallSite).
    void finish(const Demands& demands = {},
                harness::SourceLocation where = harness::SourceLocation::current());

    // A command for the mailbox's agent and session.
    process::Command deliver_command(const std::string& body) const;
    process::Command hook_check_command() const;
    process::Command hook_idle_command() const;

private:
    std::optional<SandboxHome> own_home_; // when no other mailbox shares it
    std::filesystem::path home_path_;
    std::string agent_;
    std::string session_;
    std::filesystem::path perch_;
    Ledger ledger_;
    std::size_t sent_ = 0;
};

// Fails the case when a hook-check run for one mailbox's session printed a message sent to
// another mailbox's agent ("body-012 for agent-b printed in agent-a's session"): several
// agents in one home, each handed its own mail only. A failure points at the case's line that
// called it.
void judge_recipients(const std::vector<const Mailbox*>& mailboxes,
                      harness::SourceLocation where = harness::SourceLocation::current());

// Whether the perch's spool holds a pending row; false when there is no spool.
bool has_pending(const std::filesystem::path& perch);
// How many rows the perch's spool holds pending; 0 when there is no spool.
std::size_t pending_count(const std::filesystem::path& perch);

// The texts an answer's element may read as when it carries `body` faithfully: the body; with
// each invalid UTF-8 sequence as U+FFFD; and that with each carriage return (alone or before a
// line feed) as a line feed, as an XML parser reads one not written as a reference.
std::vector<std::string> body_readings(std::string_view body);

// How many times `text` holds `needle` (which is not empty), without overlaps.
std::size_t occurrences(std::string_view text, std::string_view needle);

// A list of names for a failure message, cut after `shown` with the number left out:
// "body-017, body-118 and 3 more".
std::string name_list(const std::vector<std::string>& names, std::size_t shown = 10);

} // namespace hook_chain::integrity
