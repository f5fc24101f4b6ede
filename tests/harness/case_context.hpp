// What the harness keeps about the case that runs on the current thread, and what code under
// a case tells it: notes for the failure report (the tool runner adds a transcript of each
// run), the child programs it waits for, and the homes it keeps for inspection.
#pragma once

#include "harness/check.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain::harness {

class RunControl;

class CaseContext {
public:
    explicit CaseContext(RunControl* run = nullptr) : run_(run) {}
    CaseContext(const CaseContext&) = delete;
    CaseContext& operator=(const CaseContext&) = delete;

    // Thread-safe: the tasks of run_at_once add notes from threads of their own.
    void add_note(std::string note) {
        std::lock_guard lock(notes_mutex_);
        notes_.push_back(std::move(note));
    }
    // Read once the case's code has returned, when no other thread adds notes.
    const std::vector<std::string>& notes() const noexcept { return notes_; }
    std::vector<std::string> take_notes() noexcept { return std::move(notes_); }

    // How to make the case's choices again (see note_replay). Thread-safe.
    void set_replay(std::string line) {
        std::lock_guard lock(notes_mutex_);
        replay_ = std::move(line);
    }
    // Read once the case's code has returned.
    std::string take_replay() noexcept { return std::move(replay_); }

    RunControl* run() const noexcept { return run_; }

    // The child programs the case waits for right now (see RunningChild). Thread-safe.
    std::uint64_t add_child(std::string description, std::function<void()> end);
    void remove_child(std::uint64_t token) noexcept;
    // The description of the child registered last, or "" when there is none.
    std::string waiting_for() const;
    // Calls `end` of every registered child, at most once each. Thread-safe.
    void end_children() noexcept;
    // The first child that end_children ended: its description and how long it had run by
    // then, in seconds. Thread-safe.
    struct EndedChild {
        std::string description;
        double seconds = 0;
    };
    std::optional<EndedChild> ended_child() const;

    void mark_cut_short() noexcept { cut_short_.store(true, std::memory_order_relaxed); }
    bool cut_short() const noexcept { return cut_short_.load(std::memory_order_relaxed); }

    void add_kept_home(std::string path) { kept_homes_.push_back(std::move(path)); }

    void add_warning(std::string warning) { warnings_.push_back(std::move(warning)); }
    const std::vector<std::string>& warnings() const noexcept { return warnings_; }
    const std::vector<std::string>& kept_homes() const noexcept { return kept_homes_; }

private:
    struct Child {
        std::uint64_t token;
        std::string description;
        std::function<void()> end;
        std::chrono::steady_clock::time_point started;
        bool ended = false;
    };

    RunControl* run_;
    std::mutex notes_mutex_; // guards notes_ and replay_ while the case runs
    std::vector<std::string> notes_;
    std::string replay_;
    std::vector<std::string> kept_homes_;
    std::vector<std::string> warnings_;
    // Set by whichever of the case's threads sees the interrupt.
    std::atomic<bool> cut_short_ = false;
    mutable std::mutex mutex_; // guards children_, next_token_ and ended_child_
    std::vector<Child> children_;
    std::optional<EndedChild> ended_child_;
    std::uint64_t next_token_ = 1;
};

// Makes `context` the current thread's case context for the guard's lifetime.
class CaseContextScope {
public:
    explicit CaseContextScope(CaseContext& context);
    CaseContextScope(const CaseContextScope&) = delete;
    CaseContextScope& operator=(const CaseContextScope&) = delete;
    ~CaseContextScope();

private:
    CaseContext* previous_;
};

// Adds a note to the case running on this thread; does nothing outside a case.
void add_note(std::string note);

// Records how to make the choices of the case running on this thread again, one line (e.g. the
// seed it drew and the command that runs it with that seed): a note of the case, and the last
// line of its failure's text in the JUnit report, where readers that show no notes (the ones
// that leave system-out out) show it too. The last call holds. Does nothing outside a case.
void note_replay(std::string line);

// Registers a child program that the current case has started, for the guard's lifetime.
// While registered, the harness names it (`description`: process id, program and arguments)
// in the notice about a slow case, and when the run is interrupted it calls `end`, from
// another thread, which must end the child together with everything the child started. `end`
// is called at most once, and never after the destructor has returned; if the run is already
// interrupted when the guard is made, it is called at once. Does nothing outside a case.
class RunningChild {
public:
    RunningChild(std::string description, std::function<void()> end);
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;
    ~RunningChild();

private:
    CaseContext* context_;
    std::uint64_t token_ = 0;
};

// Calls task(0) to task(count - 1) at once, each on a thread of its own that belongs to the
// current case as its own thread does (its notes, its children, the interrupt), and returns
// when all have returned. What a task throws, the case's abort among it, is thrown here once
// every task has ended: the first by index. Failing to start a thread fails the case's setup,
// after the tasks already started have ended.
void run_at_once(std::size_t count, const std::function<void(std::size_t)>& task);

// Whether the run that the current case belongs to has been interrupted (a signal or a
// console event). False outside a case.
bool interrupted() noexcept;

// Aborts the current case as cut short when its run has been interrupted. Code under a case
// calls it after waiting for a child, so that a run ended by the interrupt is not judged.
void stop_if_interrupted(SourceLocation where = SourceLocation::current());

// Whether the user asked to keep the homes of failed cases (--keep-failed). False outside a
// case.
bool keeps_failed_homes() noexcept;

// The tool the run that the current case belongs to was built to start (the suite's main
// hands it to the harness). Empty outside a case.
std::string_view tool_path() noexcept;

// Records a warning about the current case that does not change its verdict (e.g. "could not
// remove sandbox home PATH: REASON"): the console shows it as the case ends and again in the
// summary. Does nothing outside a case.
void add_warning(std::string warning);

// Records that the home of the current, failing case is kept at `path`: its failure block and
// the summary name it. Does nothing outside a case.
void note_kept_home(std::string path);

} // namespace hook_chain::harness
