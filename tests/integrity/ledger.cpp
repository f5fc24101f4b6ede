/*
 * Records tool runs made against a mailbox and judges them together at the end. A Mailbox builds
 * the commands for one agent and session, runs them and hands the results to its Ledger, which
 * keeps delivers with their tag and body, hook-checks with the decoded texts of their answers, and
 * hook-idles. Finishing drains the mailbox, reads the bodies still pending and then judges, in
 * that order, because the judgement takes a pending body as one that the drain left behind. Mail
 * printed in the wrong agent's session is found separately, by comparing the ledgers of several
 * mailboxes.
 */
#include "integrity/ledger.hpp"

#include "fixtures/agent_registration.hpp"
#include "fixtures/answer.hpp"
#include "fixtures/files.hpp"
#include "fixtures/spool_db.hpp"
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <cstdio>
#include <variant>

namespace hook_chain::integrity {
namespace fs = std::filesystem;

namespace {

// How many runs' transcripts a failure shows: enough to see what the tool did, few enough that
// a case of hundreds of runs does not bury its message.
constexpr std::size_t transcripts_shown = 4;

// Searches the output's bytes as they stand, without decoding the answer.
bool holds(const ToolRun& run, std::string_view text) {
    return run.stdout_text.find(text) != std::string::npos;
}

// The texts of the message elements of a hook-check's answer, decoded; none when the output
// is no answer the suite can read (that output is then judged by its bytes alone).
std::vector<std::string> element_texts(const ToolRun& run) {
    std::vector<std::string> texts;
    const auto answer = read_answer(run.stdout_text);
    if (const auto* read = std::get_if<Answer>(&answer)) {
        for (const AnswerElement& element : read->elements) {
            texts.push_back(element.text);
        }
    }
    return texts;
}

// The exit code is left out for a killed run, which did not end by itself.
std::string exit_text(const ToolRun& run) {
    return run.killed ? "was killed" : "exited " + std::to_string(run.exit_code);
}

// The transcripts of the runs concerned, each at most once, a few of them.
class Evidence {
public:
    // Compares addresses, not contents: two runs with equal output are both kept, while a run that
    // concerns several messages is kept once. Only pointers are stored, so the runs must outlive
    // this object and stay where they are.
    void add(const ToolRun& run) {
        if (std::find(runs_.begin(), runs_.end(), &run) == runs_.end()) {
            runs_.push_back(&run);
        }
    }
    // Shows the runs in the order they were added, so what is added first is what gets seen: of 9
    // runs, the first 4 appear and the note gives both numbers.
    void report(std::size_t runs_made) const {
        const std::size_t shown = std::min(runs_.size(), transcripts_shown);
        harness::add_note("the case made " + std::to_string(runs_made) + " tool runs; " +
                          std::to_string(shown) + " of the " + std::to_string(runs_.size()) +
                          " that concern the failure follow\n");
        for (std::size_t i = 0; i < shown; ++i) {
            harness::add_note(runs_[i]->transcript);
        }
    }

private:
    std::vector<const ToolRun*> runs_;
};

} // namespace

// Pads to three digits, so 7 gives body-007 and names sort by number up to 999. From 1000 on they
// grow longer, and body-100 is then a prefix of body-1000, which matters to a search of an output
// by name.
std::string body_name(std::size_t number) {
    char text[16];
    std::snprintf(text, sizeof text, "body-%03zu", number);
    return text;
}

// Seven names with `shown` at 5 give the first five and "and 2 more"; an empty list gives an empty
// string.
std::string name_list(const std::vector<std::string>& names, std::size_t shown) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < shown; ++i) {
        text += (i == 0 ? "" : ", ") + names[i];
    }
    if (names.size() > shown) {
        text += " and " + std::to_string(names.size() - shown) + " more";
    }
    return text;
}

// Keeps the deliver whatever its outcome: the judgement also needs those that failed or were
// killed, as their messages may have been stored or printed.
const ToolRun& Ledger::add_deliver(std::string tag, std::string body, ToolRun run) {
    return sent_.emplace_back(Sent{std::move(tag), std::move(body), std::move(run)}).run;
}

// `answers_` and `checks_` grow together, and one index serves both. The texts are read before the
// run is moved away. Callers hold the returned reference while they add further runs, as
// unwritable_answer_keeps_message does, so the container must not move its elements when it grows.
const ToolRun& Ledger::add_hook_check(ToolRun run) {
    answers_.push_back(element_texts(run));
    return checks_.emplace_back(std::move(run));
}

// Counts a body in two ways and takes the larger, not the sum, since one printing can show up in
// both. A plain body printed once gives 1 and 1, so 1. A body that the answer writes in escaped
// form gives 0 in the raw bytes but 1 among the decoded texts, so again 1. A decoded text must
// equal a whole reading of the body; the raw search also finds it inside other text.
std::size_t Ledger::times_printed(std::size_t check, std::string_view body) const {
    const std::size_t raw = occurrences(checks_[check].stdout_text, body);
    const auto& texts = answers_[check];
    if (texts.empty()) {
        return raw;
    }
    const auto readings = body_readings(body);
    const auto decoded = static_cast<std::size_t>(
        std::count_if(texts.begin(), texts.end(), [&](const std::string& text) {
            return std::find(readings.begin(), readings.end(), text) != readings.end();
        }));
    return std::max(raw, decoded);
}

const ToolRun& Ledger::add_hook_idle(ToolRun run) {
    return idles_.emplace_back(std::move(run));
}

// Looks at the hook-check recorded last, so it must be asked right after that run. A message
// counts as new unless an earlier run that exited 0 had printed it. If run 1 was killed after
// printing A, and run 2 prints A and B, the result is 2; if run 1 had exited 0, it is 1. Whether
// the last run itself succeeded is left to the caller.
std::size_t Ledger::newly_printed_by_last_check() const {
    if (checks_.empty()) {
        return 0;
    }
    const std::size_t last = checks_.size() - 1;
    std::size_t fresh = 0;
    for (const Sent& message : sent_) {
        if (times_printed(last, message.body) == 0) {
            continue;
        }
        // Printed by a killed run is not handed over: the drain goes on for it.
        bool before = false;
        for (std::size_t check = 0; check < last && !before; ++check) {
            before = checks_[check].exit_code == 0 && times_printed(check, message.body) > 0;
        }
        fresh += before ? 0 : 1;
    }
    return fresh;
}

// The forms in which a body may rightly come back: the bytes as sent, then decoded as UTF-8 with
// invalid parts replaced, then that with its line ends normalised. Equal forms are listed once, so
// plain ASCII without line ends has a single reading.
std::vector<std::string> body_readings(std::string_view body) {
    std::vector<std::string> readings{std::string(body)};
    const std::string decoded = decode_utf8_lossy(body);
    std::string lines;
    append_normalised_line_ends(lines, decoded);
    for (const std::string& reading : {decoded, lines}) {
        if (std::find(readings.begin(), readings.end(), reading) == readings.end()) {
            readings.push_back(reading);
        }
    }
    return readings;
}

// Counts without overlap: "aa" is found twice in "aaaa", not three times. The needle must not be
// empty, because the search would then find the same place again and never advance.
std::size_t occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

bool has_pending(const fs::path& perch) {
    return pending_count(perch) > 0;
}

std::size_t pending_count(const fs::path& perch) {
    // An agent may have no spool yet, as before its first message; that counts as nothing pending
    // and the database is not opened.
    if (!path_exists(perch / "spool.db")) {
        return 0;
    }
    return static_cast<std::size_t>(SpoolDb::open(perch).count_messages(SpoolDb::pending));
}

// Takes a snapshot that replaces any earlier one. Runs made afterwards are not reflected in it, so
// it belongs after the last run and before the judgement.
void Ledger::read_pending(const fs::path& perch) {
    pending_.clear();
    if (path_exists(perch / "spool.db")) {
        pending_ = SpoolDb::open(perch).bodies(SpoolDb::pending);
    }
}

// Goes through this ledger's messages and the other's hook-checks, and reports each message at
// most once, with the first run that printed it. The results point into both ledgers and are
// usable only while those live.
std::vector<Ledger::Misdelivered> Ledger::printed_by(const Ledger& other) const {
    std::vector<Misdelivered> found;
    for (const Sent& message : sent_) {
        for (const ToolRun& check : other.checks_) {
            if (holds(check, message.body)) {
                found.push_back({message.tag, &message.run, &check});
                break;
            }
        }
    }
    return found;
}

// Compares each mailbox with each other one in both directions: three mailboxes make six
// comparisons. Bodies must differ between mailboxes, because a body sent to two agents would look
// misdelivered when each prints its own copy.
void judge_recipients(const std::vector<const Mailbox*>& mailboxes, harness::SourceLocation where) {
    const harness::CallSite site(where);
    std::vector<std::string> wrong;
    std::size_t runs_made = 0;
    Evidence evidence;
    for (const Mailbox* printer : mailboxes) {
        for (const Mailbox* addressee : mailboxes) {
            if (addressee == printer) {
                continue;
            }
            for (const auto& found : addressee->ledger().printed_by(printer->ledger())) {
                wrong.push_back(found.tag + " for " + addressee->agent() + " printed in " +
                                printer->agent() + "'s session");
                evidence.add(*found.printer);
                evidence.add(*found.deliver);
            }
        }
        // Added once for each printer, outside the inner loop, so no mailbox's runs are counted
        // twice.
        runs_made += printer->ledger().runs_made();
    }
    if (wrong.empty()) {
        return;
    }
    // Sorts the names only; the transcripts stay in the order they were found.
    std::sort(wrong.begin(), wrong.end());
    evidence.report(runs_made);
    harness::fail(name_list(wrong, 5));
}

// Compares each sent message with each hook-check output, sorts the broken ones into lists by
// kind, and fails once with a line or more for each kind. Needs the drain and read_pending to have
// come first: without them a message that merely waits would be reported as lost.
void Ledger::judge(const Demands& demands) const {
    std::vector<std::string> lost;
    std::vector<std::string> never_handed_over;
    std::vector<std::string> unprinted;
    std::vector<std::string> repeated;
    std::vector<std::string> wrongly_printed;
    std::vector<std::string> in_part;
    std::vector<std::string> failed_sends;
    std::size_t stored = 0;
    Evidence evidence;
    // A hook-check output that the runner's bound cut, with more than white space past the
    // cut, cannot be traced whole: a body printed once more past the bound would go unseen.
    std::size_t cut_checks = 0;
    for (const ToolRun& check : checks_) {
        if (check.stdout_left_out > 0 && check.stdout_left_out_not_white_space) {
            ++cut_checks;
            evidence.add(check);
        }
    }
    for (const Sent& message : sent_) {
        std::vector<const ToolRun*> printers;
        const ToolRun* clean_printer = nullptr; // the first run that printed it and exited 0
        std::size_t times = 0;                  // in every output
        std::size_t clean_times = 0;            // in the outputs of runs that exited 0
        const ToolRun* twice_in_one = nullptr;  // the first output that holds it more than once
        std::size_t most_in_one = 0;
        bool part = false;
        for (std::size_t index = 0; index < checks_.size(); ++index) {
            const ToolRun& check = checks_[index];
            const std::size_t here = times_printed(index, message.body);
            if (here > 0) {
                printers.push_back(&check);
                times += here;
                // Only a run that exited 0 has handed the message over; what a killed or failed
                // run printed may rightly be printed again.
                if (check.exit_code == 0) {
                    clean_times += here;
                    clean_printer = clean_printer != nullptr ? clean_printer : &check;
                }
                // Follows the highest count: with 1, 2, 3 and 3 in successive outputs, it ends at
                // 3 and the first output that holds three.
                if (here > most_in_one) {
                    most_in_one = here;
                    twice_in_one = here > 1 ? &check : twice_in_one;
                }
            } else if (holds(check, message.tag)) {
                // The tag is there but the whole body is not. This can only happen where the body
                // is longer than its tag, as in the killed deliver case; where they are equal,
                // finding the tag is finding the body.
                part = true;
                evidence.add(check);
            }
        }
        const bool pending =
            std::find(pending_.begin(), pending_.end(), message.body) != pending_.end();
        if (part) {
            in_part.push_back(message.tag);
        }
        const bool sent = message.run.exit_code == 0;
        // Any sign of the message counts as stored. A killed deliver may have stored its message
        // or not, so it enters the total only if the message is pending or was printed.
        if (sent || pending || !printers.empty()) {
            ++stored;
        }
        // The first branch that fits decides, so a message gets one of these verdicts at most.
        // Still pending and never printed by a run that exited 0: never handed over, even if its
        // deliver was killed. Sent, not pending and in no output: lost. Sent, gone from the spool
        // and printed only by runs that did not exit 0: unprinted, if the case demands otherwise.
        // A killed deliver whose message is neither pending nor printed gets no verdict, since
        // storing nothing is a fair outcome for it.
        if (pending && clean_printer == nullptr) {
            // Stored, and still waiting after a drain to the end.
            never_handed_over.push_back(message.tag);
            evidence.add(message.run);
        } else if (sent && printers.empty() && !pending) {
            lost.push_back(message.tag);
            evidence.add(message.run);
        } else if (sent && clean_printer == nullptr && demands.printed_when_sent) {
            unprinted.push_back(message.tag);
            evidence.add(message.run);
        } else if (!sent && !message.run.killed && !printers.empty()) {
            // A deliver that failed on its own said that nothing was stored.
            wrongly_printed.push_back(message.tag + " printed although its deliver " +
                                      exit_text(message.run));
            evidence.add(message.run);
            evidence.add(*printers.front());
        }
        if (demands.every_deliver_succeeds && !sent) {
            const std::string& errors = message.run.stderr_text;
            // Without a line end, find gives npos and the whole text is taken.
            const std::string first_line = errors.substr(0, errors.find('\n'));
            failed_sends.push_back(
                message.tag + " " + exit_text(message.run) +
                (first_line.empty() ? " (no standard error)" : " (\"" + first_line + "\")"));
            evidence.add(message.run);
        }
        // If a killed run printed the message and the next run printed it again and exited 0,
        // `times` is 2 and `clean_times` is 1: a repeat only for a case that demands one printing
        // across all runs.
        const std::size_t counted = demands.once_across_all_runs ? times : clean_times;
        // Twice in one output is a repeat under any demands and whatever the exit code. Past this
        // branch no output holds the message more than once, so `counted` is also the number of
        // runs, as the text below says.
        if (most_in_one > 1) {
            repeated.push_back(message.tag + " printed " + std::to_string(most_in_one) +
                               " times in one hook-check output");
            evidence.add(*twice_in_one);
        } else if (counted > 1) {
            repeated.push_back(message.tag + " printed by " + std::to_string(counted) +
                               (demands.once_across_all_runs ? " hook-check runs"
                                                             : " hook-check runs that exited 0"));
            for (const ToolRun* printer : printers) {
                evidence.add(*printer);
            }
        }
    }
    // Gathers every kind of breach before failing, so that one failure shows how they go together.
    // Cut outputs come first because they limit what the other lines can be trusted to say.
    std::vector<std::string> broken;
    if (cut_checks > 0) {
        broken.push_back(std::to_string(cut_checks) + " of " + std::to_string(checks_.size()) +
                         " hook-check runs printed more than the suite keeps of an output, so "
                         "their messages cannot be traced whole");
    }
    if (!failed_sends.empty()) {
        broken.push_back(
            std::to_string(failed_sends.size()) + " of " + std::to_string(sent_.size()) +
            " deliver runs did not wait their turn and failed: " + name_list(failed_sends, 5));
    }
    if (!lost.empty()) {
        broken.push_back(std::to_string(lost.size()) + " of " + std::to_string(stored) +
                         " messages lost: " + name_list(lost));
    }
    if (!never_handed_over.empty()) {
        broken.push_back(std::to_string(never_handed_over.size()) + " of " +
                         std::to_string(stored) +
                         " messages stored but never handed over: " + name_list(never_handed_over));
    }
    if (!unprinted.empty()) {
        broken.push_back(std::to_string(unprinted.size()) + " of " + std::to_string(stored) +
                         " messages stored but never printed: " + name_list(unprinted));
    }
    if (!repeated.empty()) {
        broken.push_back(name_list(repeated, 5));
    }
    if (!wrongly_printed.empty()) {
        broken.push_back(name_list(wrongly_printed, 5));
    }
    if (!in_part.empty()) {
        broken.push_back(std::to_string(in_part.size()) + " of " + std::to_string(sent_.size()) +
                         " messages printed in part: " + name_list(in_part));
    }
    if (broken.empty()) {
        return;
    }
    evidence.report(sent_.size() + checks_.size() + idles_.size());
    std::string message;
    for (const auto& line : broken) {
        message += (message.empty() ? "" : "\n") + line;
    }
    harness::fail(std::move(message));
}

ToolRun run_quietly(const process::Command& command, RunFailureTexts texts,
                    std::optional<std::chrono::nanoseconds> kill_after) {
    return run_program(command, texts, {kill_after, false});
}

// Makes a home of its own. `home_path_` is read from `own_home_`, and registering the agent needs
// `home_path_`, so the members must be declared in this order, which is the order they are
// initialised in.
Mailbox::Mailbox(std::string_view agent, std::string_view session)
    : own_home_(setup_home()), home_path_(own_home_->path()), agent_(agent), session_(session),
      perch_(register_agent(home_path_, agent, session)) {}

// Uses the caller's home and leaves `own_home_` unset, so several mailboxes can share one home.
Mailbox::Mailbox(const SandboxHome& home, std::string_view agent, std::string_view session)
    : home_path_(home.path()), agent_(agent), session_(session),
      perch_(register_agent(home_path_, agent, session)) {}

process::Command Mailbox::deliver_command(const std::string& body) const {
    return hook_chain::deliver_command(home(), agent_, "integrity-sender", body);
}

process::Command Mailbox::hook_check_command() const {
    return hook_chain::hook_check_command(home(), session_);
}

process::Command Mailbox::hook_idle_command() const {
    return hook_chain::hook_idle_command(home(), session_);
}

const ToolRun& Mailbox::deliver(std::string tag, std::string body,
                                std::optional<std::chrono::nanoseconds> kill_after) {
    // The command is built from the body before the body is moved into the ledger; the order of
    // these two statements matters.
    ToolRun run = run_quietly(deliver_command(body), deliver_texts, kill_after);
    return ledger_.add_deliver(std::move(tag), std::move(body), std::move(run));
}

// The tag is also the whole body, so the message is either printed in full or not at all.
const ToolRun& Mailbox::deliver_next(std::optional<std::chrono::nanoseconds> kill_after) {
    std::string tag = next_tag();
    std::string body = tag;
    return deliver(std::move(tag), std::move(body), kill_after);
}

// A killed run, or one whose output went elsewhere, is recorded like any other, because what it
// managed to print bears on later runs.
const ToolRun& Mailbox::hook_check(std::optional<std::chrono::nanoseconds> kill_after,
                                   process::StandardOutput output) {
    process::Command command = hook_check_command();
    command.output = std::move(output);
    return ledger_.add_hook_check(run_quietly(command, hook_check_texts, kill_after));
}

const ToolRun& Mailbox::hook_idle() {
    return ledger_.add_hook_idle(run_quietly(hook_idle_command(), hook_idle_texts));
}

// Runs hook-idle and hook-check in turn until a hook-check exits 0 with nothing new. With 5 rows
// pending it makes at most 8 rounds. Running out of rounds is no failure here: finish reads what
// is still pending, and the judgement reports it.
void Mailbox::drain(harness::SourceLocation where) {
    const harness::CallSite site(where);
    // A few more rounds than rows pending: the quiet run that ends the drain, and a run or two
    // that a busy spool or a failed answer may cost.
    const std::size_t rounds = pending_count(perch_) + 3;
    for (std::size_t round = 0; round < rounds; ++round) {
        hook_idle();
        const ToolRun& check = hook_check();
        // Both parts are needed: a failed run that printed nothing says nothing about whether
        // messages still wait.
        if (check.exit_code == 0 && ledger_.newly_printed_by_last_check() == 0) {
            return;
        }
    }
}

void Mailbox::finish(const Demands& demands, harness::SourceLocation where) {
    const harness::CallSite site(where);
    drain();
    ledger_.read_pending(perch_);
    ledger_.judge(demands);
}

} // namespace hook_chain::integrity
