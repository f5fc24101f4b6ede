// fake_zav's faults: the one table of the ways it can misbehave, and one run's chosen fault with
// its run log.
#pragma once

#include "suite_runs/fake_platform.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace fake_zav {

// Every fault the fake knows, by the name HOOK_CHAIN_FAKE_FAULT gives it; the empty name is
// the conforming tool. The code names a fault by fault("NAME"), which a name missing here
// stops from compiling.
inline constexpr std::string_view fault_table[] = {
    "",
    // Every subcommand.
    "exit_255",
    "killed_by_signal",
    "exit_without_reading_input",
    "stderr_8mib_before_stdout",
    "hangs_with_grandchild",
    "grandchild_escapes_holding_pipes",
    "floods_both_outputs",
    // deliver
    "deliver_exits_1_with_stderr",
    "deliver_exits_1_showing_zav_session_id",
    "deliver_no_has_messages",
    // hook-check: its output
    "check_exits_2",
    "invalid_utf8_stdout",
    "check_prints_whitespace_only",
    "check_prints_empty_object",
    "check_prints_body_without_hookSpecificOutput",
    "check_escapes_angle_brackets_in_json",
    "check_capitalizes_hookSpecificOutput",
    "check_uppercases_zav_messages",
    "check_lowercases_body",
    "check_escapes_spaces_in_body",
    // hook-check: what it leaves behind
    "check_leaves_has_messages",
    "check_deletes_row",
    "check_adds_pending_row",
    "check_treats_zero_ttl_as_expired",
    "check_leaves_agent_dir_untouched",
    "check_creates_idle_ready",
    "cache_in_agent_dir",
    "cache_as_one_line",
    "cache_names_session_only",
    "cache_names_agent_only",
    "cache_as_directory",
    "cache_invalid_utf8",
    // hook-idle
    "idle_exits_3",
    "background_child_holds_pipes",
    "idle_skips_idle_ready",
    "idle_creates_dir",
    "idle_prints_newline",
    "idle_prints_json_line",
    "idle_reprints_body",
    "idle_deletes_msg",
    "idle_renames_msg_to_txt",
    "idle_renames_msg_to_other_msg",
    "idle_renames_to_MSG_upper",
    "idle_renames_to_dot_msg",
    "idle_adds_second_msg",
    // The integrity suite's: each breaks one property that shows only under concurrency, kills
    // or failed writes. Where the fault needs two runs at once, a run waits between its two
    // steps until a later run has taken its first (RaceMeeting in fake_zav.cpp); where it needs
    // a kill or a reader in its window, a pause (see widen_race) makes the window wide enough
    // that every run of the case falls into it.
    "check_commits_before_printing",
    "deliver_picks_id_outside_transaction",
    "check_reads_unlocked_marks_after_printing",
    "check_marks_although_write_failed",
    "deliver_commits_then_fails_on_sentinel",
    "deliver_follows_sentinel_link",
    "cache_rewritten_without_lock",
    // The integrity suite's, over many runs of a mailbox: each breaks drained-to-the-end,
    // waiting one's turn, one answer per message, hook-idle between turns, or kills spread over
    // a warm run. The first gives up for good once a run has been killed; the last has a first
    // run 300 ms slower than the rest and a window of 80 ms in which a kill loses the answer.
    "check_gives_up_after_killed_run",
    "deliver_fails_when_spool_busy",
    "check_prints_each_message_twice",
    "idle_requeues_delivered",
    "check_skips_every_fiftieth_row",
    "slow_first_run_loses_in_kill_window",
    // The session cache read while the hooks run, and the hooks of several agents at once.
    "cache_rewritten_in_place",
    "cache_lines_rewritten_in_place",
    "check_hands_over_every_agents_rows",
    // Not faults: tools that keep every promise in a way of their own, which the integrity suite
    // must pass. One hands over a single message per hook-check; one takes 300 ms longer for its
    // first run in a home than for the rest.
    "variant_batch_of_one",
    "variant_slow_first_run",
    // Not faults: other layouts of the session cache, which every case accepts.
    "cache_entry_as_object",
    "cache_line_per_session",
    // What the agent reads: each alters a body or its sender, or stops the hooks for a message
    // or a registry they should pass by.
    "check_leaves_backslashes_unescaped_in_json",
    "check_leaves_body_unescaped_in_xml",
    "check_names_row_id_as_sender",
    "hooks_crash_for_unknown_session",
    "lookup_stops_at_broken_info_json",
    "deliver_waits_for_ever_on_busy_spool",
    "check_throws_on_ampersand_near_end",
    "check_loops_on_invalid_byte",
};

struct Fault {
    std::size_t index;
    bool operator==(const Fault&) const = default;
};

inline constexpr std::optional<Fault> fault_named(std::string_view name) {
    for (std::size_t i = 0; i < std::size(fault_table); ++i) {
        if (fault_table[i] == name) {
            return Fault{i};
        }
    }
    return std::nullopt;
}

// A name missing from the table stops the build: throwing is not a constant expression.
consteval Fault fault(std::string_view name) {
    const auto found = fault_named(name);
    if (!found) {
        throw "fake_zav knows no fault of this name";
    }
    return *found;
}

// The fake's own failures (a database it cannot open, a missing agent for deliver).
class FakeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The pause a racy fault takes between its two steps, as a slow disk or a busy machine would:
// long enough that the integrity suite's concurrent or killed runs land in it every time.
inline void widen_race(std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
}

// One run of the fake: the chosen fault and the run log.
class Run {
public:
    Run(Fault fault, std::optional<std::filesystem::path> log)
        : fault_(fault), log_(std::move(log)) {}

    bool is(Fault fault) const noexcept { return fault_ == fault; }

    // Records in the run log that this run carried out its fault.
    void applied() const { log("!\n"); }

    void log(std::string_view line) const {
        if (log_) {
            // Runs at once log to one file: each line is one whole append.
            platform::append_whole(*log_, line);
        }
    }

private:
    Fault fault_;
    std::optional<std::filesystem::path> log_;
};

} // namespace fake_zav
