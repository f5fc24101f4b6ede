#include "runner/tool_runner.hpp"

#include "fixtures/paths.hpp"
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "process/command_line.hpp"
#include "text/text.hpp"

#include <nlohmann/json.hpp>
#include <optional>

namespace hook_chain {
namespace fs = std::filesystem;

namespace {

// The program and its arguments, each escaped and quoted: "/path/zav" "hook-check".
std::string program_and_arguments(const process::Command& command) {
    std::string text = escape_for_report(command.program);
    for (const auto& arg : command.args) {
        text += ' ';
        text += escape_for_report(arg);
    }
    return text;
}

std::string transcript_head(const process::Command& command) {
    std::string text = "run: " + program_and_arguments(command) + '\n';
    for (const auto& var : command.env) {
        text += "  env " + var.name + "=" + escape_for_report(var.value) + '\n';
    }
    text += "  stdin: " + escape_for_report(command.input) + '\n';
    return text;
}

// How much of each output a transcript shows: far more than any hook answers with, while a
// tool that floods its output costs the run no second, escaped copy of it. The rest is counted.
constexpr std::size_t transcript_output_limit = 64 * 1024;

// The run as the harness names it while the case waits for it, in one line:
// pid 1234: "/path/zav" "hook-check".
std::string running_description(std::uint64_t id, const process::Command& command) {
    return "pid " + std::to_string(id) + ": " + program_and_arguments(command);
}

// Tells the harness about the child while it runs: the notice about a slow case names it, and
// an interrupt of the run ends it with everything it started.
class HarnessWatch final : public process::ChildObserver {
public:
    explicit HarnessWatch(const process::Command& command) : command_(command) {}

    void child_started(const process::RunningProcess& child) override {
        registration_.emplace(running_description(child.id(), command_), [child] { child.end(); });
    }
    void child_done() noexcept override { registration_.reset(); }

private:
    const process::Command& command_;
    std::optional<harness::RunningChild> registration_;
};

// "  replay: COMMAND\n" in the platform's shell when the user asked to keep the homes of failed
// cases (the command is run by hand in the kept home); otherwise nothing.
std::string replay_note(const process::Command& command) {
    if (!harness::keeps_failed_homes()) {
        return {};
    }
    return "  replay: " + replay_command(command) + '\n';
}

// The output as text: valid UTF-8, the usual case, is taken over as it is, without a copy.
std::string to_text(std::string&& bytes) {
    return is_valid_utf8(bytes) ? std::move(bytes) : decode_utf8_lossy(bytes);
}

} // namespace

ToolRun run_program(const process::Command& command, RunFailureTexts texts) {
    // Once the run is interrupted, no further child is started.
    harness::stop_if_interrupted();
    std::string transcript = transcript_head(command);
    process::Outcome outcome;
    try {
        HarnessWatch watch(command);
        outcome = process::run_process(command, &watch);
    } catch (const process::ProcessError& error) {
        transcript += "  failed: " + error.operation() + ": " + error.description() + '\n';
        transcript += replay_note(command);
        harness::add_note(std::move(transcript));
        harness::stop_if_interrupted();
        switch (error.stage()) {
        case process::Stage::start:
            harness::fail_start(std::string(texts.start) + ": " + error.description());
        case process::Stage::write:
            harness::fail(error.description(), harness::FailureKind::setup);
        case process::Stage::wait:
            break;
        }
        harness::fail(std::string(texts.wait) + ": " + error.description(),
                      harness::FailureKind::setup);
    }
    transcript += "  exit code: " + std::to_string(outcome.exit_code) + '\n';
    transcript += "  stdout: " +
                  escape_for_report_cut(outcome.stdout_bytes, transcript_output_limit,
                                        outcome.stdout_left_out) +
                  '\n';
    transcript += "  stderr: " +
                  escape_for_report_cut(outcome.stderr_bytes, transcript_output_limit,
                                        outcome.stderr_left_out) +
                  '\n';
    transcript += replay_note(command);
    harness::add_note(std::move(transcript));
    // A run that the interrupt ended is not the tool's answer: the case stops here, unjudged.
    harness::stop_if_interrupted();
    return ToolRun{outcome.exit_code, to_text(std::move(outcome.stdout_bytes)),
                   to_text(std::move(outcome.stderr_bytes)), outcome.stdout_left_out,
                   outcome.stderr_left_out};
}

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
    if (session_id) {
        env.push_back({"ZAV_SESSION_ID", std::string(*session_id)});
    }
    return env;
}

ToolRun run_hook_check(const fs::path& home, std::string_view session_id) {
    return run_program({std::string(harness::tool_path()),
                        {"hook-check"},
                        tool_environment(home, session_id),
                        hook_payload(session_id, false)},
                       {"failed to spawn hook-check", "failed to wait on hook-check"});
}

ToolRun run_hook_idle(const fs::path& home, std::string_view session_id) {
    return run_program({std::string(harness::tool_path()),
                        {"hook-idle"},
                        tool_environment(home, session_id),
                        hook_payload(session_id, true)},
                       {"failed to spawn hook-idle", "failed to wait on hook-idle"});
}

ToolRun run_deliver(const fs::path& home, std::string_view agent, std::string_view sender,
                    std::string_view body) {
    return run_program({std::string(harness::tool_path()),
                        {"deliver", std::string(agent), std::string(sender)},
                        tool_environment(home, std::nullopt),
                        std::string(body)},
                       {"deliver failed", "deliver failed"});
}

} // namespace hook_chain
