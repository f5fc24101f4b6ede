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

bool has_block(const CaseResult& result) {
    return result.verdict == Verdict::failed || result.verdict == Verdict::interrupted;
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

void ConsoleReporter::run_finished(const RunSummary& summary) {
    const Totals& totals = summary.totals;
    if (totals.any_failed()) {
        out_ << "\nfailures:\n";
        for (const auto& result : summary.results) {
            if (!has_block(result)) {
                continue;
            }
            out_ << "\n---- " << result.name;
            if (rounds_ > 1) {
                out_ << " (round " << result.round << ')';
            }
            out_ << " ----\n";
            if (result.verdict == Verdict::interrupted) {
                write_cut_short(result);
                continue;
            }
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
    if (totals.failed != 0) {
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
    bool any_kept = false;
    for (const auto& result : summary.results) {
        for (const auto& home : result.kept_homes) {
            out_ << (any_kept ? "" : "\nkept homes:\n") << "    ";
            write_text(home);
            out_ << " (" << result.name << ")\n";
            any_kept = true;
        }
    }
    bool any_warning = false;
    for (const auto& result : summary.results) {
        if (!result.warnings.empty()) {
            out_ << (any_warning ? "" : "\n");
            write_warnings(result);
            any_warning = true;
        }
    }
    // The cases of one verdict under a heading, when there are any.
    const auto list = [&](Verdict verdict, std::size_t count, std::string_view heading) {
        if (count == 0) {
            return;
        }
        out_ << heading;
        for (const auto& result : summary.results) {
            if (result.verdict == verdict) {
                out_ << "    " << result.name << '\n';
            }
        }
    };
    if (summary.stopped_at_failure) {
        if (summary.rounds > 1) {
            out_ << "\nstopped by --fail-fast after round " << summary.rounds_run << " of "
                 << summary.rounds << '\n';
        } else {
            out_ << "\nstopped by --fail-fast at the first failure\n";
        }
        list(Verdict::not_run, totals.not_run, "not started:\n");
    }
    if (summary.interrupted_by) {
        out_ << "\ninterrupted by ";
        write_text(*summary.interrupted_by);
        out_ << '\n';
        list(Verdict::interrupted, totals.interrupted, "cut short:\n");
        list(Verdict::not_run, totals.not_run, "not started:\n");
    }
    out_ << '\n' << totals.ignored << " ignored, " << summary.filtered_out << " filtered out; ";
    if (summary.rounds > 1) {
        out_ << summary.rounds_run << " of " << summary.rounds << " rounds run; ";
    }
    out_ << "finished in " << seconds_text(summary.seconds, "%.2fs") << '\n'
         << "result: " << totals.passed << " passed, " << totals.failed << " failed";
    if (summary.interrupted_by) {
        // A line reader must not take an interrupted run for a run of nothing.
        out_ << ", " << totals.interrupted << " interrupted, " << totals.not_run << " not run";
    }
    out_ << '\n' << std::flush;
}

} // namespace hook_chain::harness
