#include "harness/console_reporter.hpp"

#include "harness/round_tally.hpp"
#include "text/text.hpp"

#include <cstdio>
#include <ostream>
#include <utility>

namespace hook_chain::harness {
namespace {

constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view yellow = "\x1b[33m";
constexpr std::string_view reset = "\x1b[0m";

std::string seconds_text(double seconds, const char* format) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, seconds);
    return buffer;
}

} // namespace

void ConsoleReporter::write_text(std::string_view text) {
    if (style_.escape_controls) {
        out_ << escape_controls(text);
    } else {
        out_ << text;
    }
}

// Two lines after the name, so that an interrupt leaves the verdicts on the screen: the run
// the interrupt ended (or the message, when none was running) and how long it had run. The
// whole block, transcripts and listing, goes to the JUnit report; a kept home is in the
// summary's list.
void ConsoleReporter::write_cut_short(const CaseResult& result) {
    if (result.ended_child.empty()) {
        write_text(std::string_view(result.message).substr(0, result.message.find('\n')));
        out_ << "\nafter " << seconds_text(result.seconds, "%.2fs") << '\n';
        return;
    }
    out_ << "ended ";
    write_text(result.ended_child);
    out_ << "\nafter it ran for " << seconds_text(result.ended_child_seconds, "%.2fs") << '\n';
}

void ConsoleReporter::write_warnings(const CaseResult& result) {
    for (const auto& warning : result.warnings) {
        out_ << "warning: ";
        write_text(warning);
        out_ << '\n';
    }
}

void ConsoleReporter::write_round() {
    if (rounds_ > 1) {
        out_ << "round " << round_ << '/' << rounds_ << ": ";
    }
}

void ConsoleReporter::run_started(const RunInfo& info) {
    rounds_ = info.rounds;
    out_ << "\nrunning " << info.selected << (info.selected == 1 ? " case" : " cases");
    if (info.rounds > 1) {
        out_ << " in " << info.rounds << " rounds";
    }
    out_ << '\n';
    if (info.shuffle_seed) {
        // First, so that a run cut short still tells how to run it again in its order.
        out_ << "shuffled with --shuffle-seed " << *info.shuffle_seed << '\n';
    }
    out_ << std::flush;
}

void ConsoleReporter::case_started(std::string_view) {}

void ConsoleReporter::case_slow(std::string_view name, double threshold_seconds,
                                std::string_view waiting_for) {
    write_round();
    out_ << "test " << name << " has been running for over "
         << seconds_text(threshold_seconds, "%g") << " seconds\n";
    if (!waiting_for.empty()) {
        out_ << "    waiting for ";
        write_text(waiting_for);
        out_ << '\n';
    }
    out_ << std::flush;
}

void ConsoleReporter::case_finished(const CaseResult& result) {
    std::string_view word = "ignored";
    std::string_view color = yellow;
    switch (result.verdict) {
    case Verdict::passed:
        word = "ok";
        color = green;
        break;
    case Verdict::failed:
        word = "FAILED";
        color = red;
        break;
    case Verdict::interrupted:
        word = "interrupted";
        color = red;
        break;
    case Verdict::ignored:
    case Verdict::not_run:
        break;
    }
    write_round();
    out_ << "test " << result.name << " ... ";
    if (style_.color) {
        out_ << color << word << reset;
    } else {
        out_ << word;
    }
    if (style_.report_time && result.verdict != Verdict::ignored) {
        out_ << " <" << seconds_text(result.seconds, "%.3f") << "s>";
    }
    out_ << '\n';
    write_warnings(result);
    out_ << std::flush;
}

void ConsoleReporter::run_interrupted(std::string_view) {
    if (style_.echoes_interrupt) {
        // The terminal has echoed ^C after the last line's end: what follows starts anew.
        out_ << '\n' << std::flush;
    }
}

// The heading of a case's block: its name, and of a run of several rounds the round.
void ConsoleReporter::write_block_heading(const CaseResult& result) {
    out_ << "\n---- " << result.name;
    if (rounds_ > 1) {
        out_ << " (round " << result.round << ')';
    }
    out_ << " ----\n";
}

// Each failed case's block: its message, the line that failed, its notes (the transcripts and
// the home's listing) and its kept homes.
void ConsoleReporter::write_failure_blocks(const RunSummary& summary) {
    if (summary.totals.failed == 0) {
        return;
    }
    out_ << "\nfailures:\n";
    for (const auto& result : summary.results) {
        if (result.verdict != Verdict::failed) {
            continue;
        }
        write_block_heading(result);
        write_text(result.message);
        out_ << '\n';
        if (!result.location.empty()) {
            out_ << "at ";
            write_text(result.location);
            out_ << '\n';
        }
        for (const auto& note : result.notes) {
            write_text(note);
        }
        for (const auto& home : result.kept_homes) {
            out_ << "kept home: ";
            write_text(home);
            out_ << '\n';
        }
    }
    out_ << std::flush;
}

// The failed cases' names, once more, below their blocks; of several rounds, with the rounds
// each failed in.
void ConsoleReporter::write_failed_names(const RunSummary& summary) {
    if (summary.totals.failed == 0) {
        return;
    }
    out_ << "\nfailures:\n";
    for (const auto& result : summary.results) {
        if (result.verdict == Verdict::failed) {
            out_ << "    " << result.name;
            if (rounds_ > 1) {
                out_ << ": " << failed_rounds_text(result);
            }
            out_ << '\n';
        }
    }
}

void ConsoleReporter::write_kept_homes(const RunSummary& summary) {
    bool any_kept = false;
    for (const auto& result : summary.results) {
        for (const auto& home : result.kept_homes) {
            out_ << (any_kept ? "" : "\nkept homes:\n") << "    ";
            write_text(home);
            out_ << " (" << result.name << ")\n";
            any_kept = true;
        }
    }
}

// The warnings of every case again, so that none scrolled away with its case's line.
void ConsoleReporter::write_all_warnings(const RunSummary& summary) {
    bool any_warning = false;
    for (const auto& result : summary.results) {
        if (!result.warnings.empty()) {
            out_ << (any_warning ? "" : "\n");
            write_warnings(result);
            any_warning = true;
        }
    }
}

// The cases the run never started, under their heading, when there are any.
void ConsoleReporter::write_not_started(const RunSummary& summary) {
    if (summary.totals.not_run == 0) {
        return;
    }
    out_ << "\nnot started:\n";
    for (const auto& result : summary.results) {
        if (result.verdict == Verdict::not_run) {
            out_ << "    " << result.name << '\n';
        }
    }
}

// What ended the run early: --fail-fast, or the interrupt with a short block for each case it
// cut short (the blocks name the cases; no list repeats them); then the cases not started.
void ConsoleReporter::write_stop(const RunSummary& summary) {
    if (summary.stopped_at_failure) {
        if (summary.rounds > 1) {
            out_ << "\nstopped by --fail-fast after round " << summary.rounds_run << " of "
                 << summary.rounds << '\n';
        } else {
            out_ << "\nstopped by --fail-fast at the first failure\n";
        }
    }
    if (summary.interrupted_by) {
        out_ << "\ninterrupted by ";
        write_text(*summary.interrupted_by);
        out_ << '\n';
        if (summary.totals.interrupted != 0) {
            out_ << "\ncut short:\n";
            for (const auto& result : summary.results) {
                if (result.verdict == Verdict::interrupted) {
                    write_block_heading(result);
                    write_cut_short(result);
                }
            }
        }
    }
    if (summary.stopped_at_failure || summary.interrupted_by) {
        write_not_started(summary);
    }
}

// The counts: a run that was interrupted, or stopped before it started every case, counts the
// cases it did not run (as the JUnit report's `skipped` does), so that a line reader does not
// take it for a run of fewer cases.
void ConsoleReporter::write_result(const RunSummary& summary) {
    const Totals& totals = summary.totals;
    out_ << '\n' << totals.ignored << " ignored, " << summary.filtered_out << " filtered out; ";
    if (summary.rounds > 1) {
        out_ << summary.rounds_run << " of " << summary.rounds << " rounds run; ";
    }
    out_ << "finished in " << seconds_text(summary.seconds, "%.2fs") << '\n'
         << "result: " << totals.passed << " passed, " << totals.failed << " failed";
    if (summary.interrupted_by) {
        out_ << ", " << totals.interrupted << " interrupted";
    }
    if (summary.interrupted_by || totals.not_run != 0) {
        out_ << ", " << totals.not_run << " not run";
    }
    out_ << '\n';
}

void ConsoleReporter::run_finished(const RunSummary& summary) {
    write_failure_blocks(summary);
    write_failed_names(summary);
    write_kept_homes(summary);
    write_all_warnings(summary);
    write_stop(summary);
    write_result(summary);
    out_ << std::flush;
}

} // namespace hook_chain::harness
