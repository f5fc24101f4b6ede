#include "runner/tool_runner.hpp"

#include "fixtures/paths.hpp"
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "process/command_line.hpp"
#include "text/text.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

namespace hook_chain {
namespace fs = std::filesystem;

namespace {

// The program and its arguments, each escaped and quoted: "/path/zav" "hook-check".
void append_program_and_arguments(std::string& text, const process::Command& command) {
    append_for_report(text, command.program);
    for (const auto& arg : command.args) {
        text += ' ';
        append_for_report(text, arg);
    }
}

std::string program_and_arguments(const process::Command& command) {
    std::string text;
    append_program_and_arguments(text, command);
    return text;
}

std::string transcript_head(const process::Command& command) {
    std::string text;
    text.reserve(256 + command.program.size() + command.input.size());
    text += "run: ";
    append_program_and_arguments(text, command);
    text += '\n';
    for (const auto& var : command.env) {
        text += "  env ";
        text += var.name;
        text += '=';
        append_for_report(text, var.value);
        text += '\n';
    }
    text += "  stdin: ";
    append_for_report(text, command.input);
    text += '\n';
    return text;
}

// What a report adds to the count of an output's bytes that the bound left out when they hold
// more than white space: a check that needs the whole text cannot pass on such a run.
constexpr std::string_view not_white_space_note = " (not only white space)";

std::string_view left_out_note(bool not_white_space) {
    return not_white_space ? not_white_space_note : std::string_view();
}

// How much of each output a transcript shows: far more than any hook answers with, while a
// tool that floods its output costs the run no second, escaped copy of it. The rest is counted.
constexpr std::size_t transcript_output_limit = 64 * 1024;

// The run as the harness names it while the case waits for it, in one line:
// pid 1234: "/path/zav" "hook-check".
std::string running_description(std::uint64_t id, const process::Command& command) {
    return "pid " + std::to_string(id) + ": " + program_and_arguments(command);
}

// Ends a child once its time is up, from a thread of its own, unless it is done first. The time
// the suite holds the child's output (`hold`) is not its own and does not count: a child that
// waits for the suite to read its answer is not late for that.
class Deadline {
public:
    Deadline(const process::RunningProcess& child, std::chrono::nanoseconds after,
             const process::OutputHold* hold)
        : thread_([this, child, hold, started = std::chrono::steady_clock::now(), after] {
              std::unique_lock lock(mutex_);
              auto until = started + after;
              while (!done_cv_.wait_until(lock, until, [this] { return done_; })) {
                  if (hold != nullptr) {
                      const auto now = std::chrono::steady_clock::now();
                      const auto own = now - started - hold->held_for(now);
                      if (own < after) {
                          until = now + (after - own);
                          continue;
                      }
                  }
                  child.end();
                  killed_ = true;
                  return;
              }
          }) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    // Returns once no end() can be under way or follow.
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        thread_.join();
    }

    bool killed() const {
        std::lock_guard lock(mutex_);
        return killed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    bool killed_ = false;
    std::thread thread_; // last: it starts once the members it uses are made
};

// Tells the harness about the child while it runs: the notice about a slow case names it, and
// an interrupt of the run ends it with everything it started. With a deadline, it also ends
// the child when its time is up.
class HarnessWatch final : public process::ChildObserver {
public:
    // `transcript` gets the run's head (transcript_head) as soon as the child has started:
    // built then, it costs the run nothing while the child starts on another processor.
    HarnessWatch(const process::Command& command, std::optional<std::chrono::nanoseconds> deadline,
                 std::string& transcript)
        : command_(command), kill_after_(deadline), transcript_(transcript) {}

    void child_started(const process::RunningProcess& child) override {
        transcript_ = transcript_head(command_);
        registration_.emplace(running_description(child.id(), command_), [this, child] {
            ended_.store(true);
            child.end();
        });
        if (kill_after_) {
            const bool held = command_.output.kind == process::StandardOutput::Kind::held;
            deadline_.emplace(child, *kill_after_, held ? command_.output.hold : nullptr);
        }
    }
    void child_done() noexcept override {
        if (deadline_) {
            killed_ = deadline_->killed();
            deadline_.reset();
        }
        registration_.reset();
    }

    bool killed() const noexcept { return killed_; }

    // Whether the interrupt ended the child (the harness calls `end` from another thread).
    bool ended() const noexcept { return ended_.load(); }

private:
    const process::Command& command_;
    std::optional<std::chrono::nanoseconds> kill_after_;
    std::string& transcript_;
    std::optional<harness::RunningChild> registration_;
    std::optional<Deadline> deadline_;
    bool killed_ = false;
    std::atomic<bool> ended_{false};
};

// "  exit code: N", and what ended the run when the tool did not exit on its own: the suite
// (`by_suite`, e.g. " (killed by the suite on interrupt)") or a signal of the tool's own
// ("139 (killed by SIGSEGV)"). The number stays, so that it reads as the tool's status would
// anywhere else.
std::string exit_line(const process::Outcome& outcome, std::string_view by_suite) {
    std::string line = "  exit code: " + std::to_string(outcome.exit_code);
    if (!outcome.ended_by.empty()) {
        line += by_suite.empty() ? " (killed by " + outcome.ended_by + ")" : std::string(by_suite);
    }
    return line + '\n';
}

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

ToolRun run_program(const process::Command& command, RunFailureTexts texts,
                    const RunOptions& options, harness::SourceLocation where) {
    const harness::CallSite site(where);
    // Once the run is interrupted, no further child is started.
    harness::stop_if_interrupted();
    std::string transcript;
    process::Outcome outcome;
    bool ended_by_suite = false;
    bool killed = false;
    const auto started = std::chrono::steady_clock::now();
    try {
        HarnessWatch watch(command, options.kill_after, transcript);
        outcome = process::run_process(command, &watch);
        ended_by_suite = watch.ended();
        killed = watch.killed();
    } catch (const process::ProcessError& error) {
        if (transcript.empty()) { // the child never started
            transcript = transcript_head(command);
        }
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
    const auto duration = std::chrono::steady_clock::now() - started;
    if (killed) {
        transcript += "  killed after " + std::to_string(options.kill_after->count() / 1000) +
                      " microseconds\n";
    }
    transcript += exit_line(outcome, ended_by_suite ? " (killed by the suite on interrupt)"
                                     : killed       ? " (killed by the suite at its deadline)"
                                                    : "");
    if (command.output.kind == process::StandardOutput::Kind::collected ||
        command.output.kind == process::StandardOutput::Kind::held) {
        transcript += "  stdout: " +
                      escape_for_report_cut(outcome.stdout_bytes, transcript_output_limit,
                                            outcome.stdout_left_out) +
                      std::string(left_out_note(outcome.stdout_left_out_not_white_space)) + '\n';
    }
    transcript += "  stderr: " +
                  escape_for_report_cut(outcome.stderr_bytes, transcript_output_limit,
                                        outcome.stderr_left_out) +
                  std::string(left_out_note(outcome.stderr_left_out_not_white_space)) + '\n';
    transcript += replay_note(command);
    if (options.report) {
        harness::add_note(std::move(transcript));
        transcript.clear();
    }
    // A run that the interrupt ended is not the tool's answer: the case stops here, unjudged.
    harness::stop_if_interrupted();
    return ToolRun{outcome.exit_code,
                   to_text(std::move(outcome.stdout_bytes)),
                   to_text(std::move(outcome.stderr_bytes)),
                   outcome.stdout_left_out,
                   outcome.stderr_left_out,
                   outcome.stdout_left_out_not_white_space,
                   outcome.stderr_left_out_not_white_space,
                   killed,
                   std::chrono::duration_cast<std::chrono::nanoseconds>(duration),
                   std::move(transcript)};
}

bool ToolRun::stdout_only_white_space() const {
    return !stdout_left_out_not_white_space && trim_white_space(stdout_text).empty();
}

bool ToolRun::stdout_lacks(std::string_view needle) const {
    if (contains(stdout_text, needle)) {
        return false;
    }
    if (stdout_left_out == 0) {
        return true;
    }
    // Past the bound there is only white space, so an occurrence that is not wholly kept ends in
    // white space: it cannot be one of a needle whose last character is something else.
    const std::string_view trimmed = trim_white_space(needle);
    return !stdout_left_out_not_white_space && !trimmed.empty() &&
           trimmed.data() + trimmed.size() == needle.data() + needle.size();
}

harness::Examined ToolRun::stdout_examined() const {
    return {stdout_text, stdout_left_out, left_out_note(stdout_left_out_not_white_space)};
}

harness::Examined ToolRun::stderr_examined() const {
    return {stderr_text, stderr_left_out, left_out_note(stderr_left_out_not_white_space)};
}

// The compact JSON object, written directly around the one value that needs escaping (a
// session id is any text): the bytes nlohmann's dump of the same object writes.
std::string hook_payload(std::string_view session_id, bool stop_event) {
    std::string payload = R"({"session_id":)";
    payload += nlohmann::json(session_id).dump();
    payload += stop_event ? R"(,"hook_event_name":"Stop"})" : "}";
    return payload;
}

std::vector<process::EnvVar> tool_environment(const fs::path& home,
                                              std::optional<std::string_view> session_id) {
    const std::string home_text = to_utf8(home);
    std::vector<process::EnvVar> env;
    env.reserve(4);
    env.push_back({"HOME", home_text});
    env.push_back({"USERPROFILE", home_text});
    env.push_back({"QEL_HOME", to_utf8(home / ".qel")});
    if (session_id) {
        env.push_back({"ZAV_SESSION_ID", std::string(*session_id)});
    }
    return env;
}

process::Command hook_check_command(const fs::path& home, std::string_view session_id) {
    return {std::string(harness::tool_path()),
            {"hook-check"},
            tool_environment(home, session_id),
            hook_payload(session_id, false)};
}

process::Command hook_idle_command(const fs::path& home, std::string_view session_id) {
    return {std::string(harness::tool_path()),
            {"hook-idle"},
            tool_environment(home, session_id),
            hook_payload(session_id, true)};
}

process::Command deliver_command(const fs::path& home, std::string_view agent,
                                 std::string_view sender, std::string_view body) {
    return {std::string(harness::tool_path()),
            {"deliver", std::string(agent), std::string(sender)},
            tool_environment(home, std::nullopt),
            std::string(body)};
}

ToolRun run_hook_check(const fs::path& home, std::string_view session_id,
                       harness::SourceLocation where) {
    return run_program(hook_check_command(home, session_id), hook_check_texts, {}, where);
}

ToolRun run_hook_idle(const fs::path& home, std::string_view session_id,
                      harness::SourceLocation where) {
    return run_program(hook_idle_command(home, session_id), hook_idle_texts, {}, where);
}

ToolRun run_deliver(const fs::path& home, std::string_view agent, std::string_view sender,
                    std::string_view body, harness::SourceLocation where) {
    return run_program(deliver_command(home, agent, sender, body), deliver_texts, {}, where);
}

} // namespace hook_chain
