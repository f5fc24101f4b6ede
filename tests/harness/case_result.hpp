// What the harness knows about one case after it ran.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hook_chain::harness {

enum class Verdict {
    passed,
    failed,
    ignored,
    interrupted, // cut short by an interrupt of the run
    not_run,     // not started: the run was interrupted first
};

struct CaseResult {
    std::string_view name;
    Verdict verdict = Verdict::not_run;
    std::string message;            // the abort message of a failed or interrupted case
    std::string_view kind;          // what failed: "assertion", "setup", "start" or "exception"
    std::string location;           // where: "tests/hook_chain/FILE.cpp:LINE", "" when not known
    std::vector<std::string> notes; // added while the case ran (tool-run transcripts)
    std::string replay; // how to make the case's choices again (one line), "" when not told
    std::vector<std::string> kept_homes; // homes left in place for inspection
    std::vector<std::string> warnings;   // that leave the verdict as it is
    // Of a case cut short: the child program that the interrupt ended ("pid N: PROGRAM ARGS",
    // "" when none was running) and how long it had run, in seconds.
    std::string ended_child;
    double ended_child_seconds = 0;
    double seconds = 0;
    // Set in the run's summary (see RoundTally): the first round the case failed in (else the
    // round it was cut short in, else the first it passed in), the rounds it ran to a verdict
    // in, and the rounds it failed in.
    unsigned round = 0;
    unsigned rounds_run = 0;
    unsigned rounds_failed = 0;
};

} // namespace hook_chain::harness
