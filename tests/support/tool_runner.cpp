/*
 * Runs the tool as a child process in a given home and reports what came of it. The hook and
 * deliver functions assemble arguments, environment and standard input, then hand them to
 * run_program, which launches the process and adds a transcript to the case's notes whether the
 * launch works or not. A nonzero exit code is returned in ToolRun and is not a failure here, so
 * callers must check it themselves.
 */
#include "tool_runner.hpp"

#include "case_context.hpp"
#include "check.hpp"
#include "paths.hpp"
#include "text.hpp"
#include "tool_path.hpp"

#include <nlohmann/json.hpp>

namespace hook_chain {
namespace fs = std::filesystem;

namespace {

// Values are quoted as well as escaped, so an empty argument still shows as "" and one with spaces
// stays distinct from two.
std::string transcript_head(const process::Command& command) {
    std::string text = "run: " + escape_for_report(command.program);
    for (const auto& arg : command.args) {
        text += ' ';
        text += escape_for_report(arg);
    }
    text += '\n';
    for (const auto& var : command.env) {
        text += "  env " + var.name + "=" + escape_for_report(var.value) + '\n';
    }
    text += "  stdin: " + escape_for_report(command.input) + '\n';
    return text;
}

} // namespace

ToolRun run_program(const process::Command& command, RunFailureTexts texts) {
    std::string transcript = transcript_head(command);
    process::Outcome outcome;
    try {
        outcome = process::run_process(command);
    } catch (const process::ProcessError& error) {
        transcript += "  failed: " + error.operation() + ": " + error.description() + '\n';
        // The note has to be added before harness::fail, which does not come back, or the failure
        // would lack its transcript.
        harness::add_note(std::move(transcript));
        switch (error.stage()) {
        case process::Stage::start:
            harness::fail(std::string(texts.start) + ": " + error.description());
        case process::Stage::write:
            harness::fail(error.description());
        // Leaves the switch for the failure below it, which reports with the wait text.
        case process::Stage::wait:
            break;
        }
        harness::fail(std::string(texts.wait) + ": " + error.description());
    }
    // The result holds lossily decoded text while the transcript escapes the raw bytes: a stray
    // byte FF becomes U+FFFD in the result but \xFF in the note.
    ToolRun run{outcome.exit_code, decode_utf8_lossy(outcome.stdout_bytes),
                decode_utf8_lossy(outcome.stderr_bytes)};
    transcript += "  exit code: " + std::to_string(run.exit_code) + '\n';
    transcript += "  stdout: " + escape_for_report(outcome.stdout_bytes) + '\n';
    transcript += "  stderr: " + escape_for_report(outcome.stderr_bytes) + '\n';
    harness::add_note(std::move(transcript));
    return run;
}

// The ordered type keeps keys as inserted, giving {"session_id":"s1","hook_event_name":"Stop"} for
// s1 with stop_event set. The id must be valid UTF-8, since dump throws otherwise.
std::string hook_payload(std::string_view session_id, bool stop_event) {
    nlohmann::ordered_json payload;
    payload["session_id"] = session_id;
    if (stop_event) {
        payload["hook_event_name"] = "Stop";
    }
    return payload.dump();
}

std::vector<process::EnvVar> tool_environment(const fs::path& home,
                                              std::optional<std::string_view> session_id) {
    std::vector<process::EnvVar> env{
        {"HOME", to_utf8(home)},
        {"USERPROFILE", to_utf8(home)},
        {"QEL_HOME", to_utf8(home / ".qel")},
    };
    // Without an id the variable is left out of the list; an empty id still adds it with an empty
    // value.
    if (session_id) {
        env.push_back({"ZAV_SESSION_ID", std::string(*session_id)});
    }
    return env;
}

// The same session id goes in twice, through the environment and through the JSON on standard
// input, so the two agree.
ToolRun run_hook_check(const fs::path& home, std::string_view session_id) {
    return run_program({std::string(tool_path()),
                        {"hook-check"},
                        tool_environment(home, session_id),
                        hook_payload(session_id, false)},
                       {"failed to spawn hook-check", "failed to wait on hook-check"});
}

ToolRun run_hook_idle(const fs::path& home, std::string_view session_id) {
    return run_program({std::string(tool_path()),
                        {"hook-idle"},
                        tool_environment(home, session_id),
                        hook_payload(session_id, true)},
                       {"failed to spawn hook-idle", "failed to wait on hook-idle"});
}

// The body travels on standard input, not as an argument, and no session id is given. Start and
// wait failures share one text.
ToolRun run_deliver(const fs::path& home, std::string_view agent, std::string_view sender,
                    std::string_view body) {
    return run_program({std::string(tool_path()),
                        {"deliver", std::string(agent), std::string(sender)},
                        tool_environment(home, std::nullopt),
                        std::string(body)},
                       {"deliver failed", "deliver failed"});
}

} // namespace hook_chain
