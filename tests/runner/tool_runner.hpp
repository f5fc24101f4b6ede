// Runs the tool, as the assistant's hooks do, inside a case's sandbox home.
#pragma once

#include "harness/check.hpp"
#include "process/process.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain {

// The result of one finished run.
struct ToolRun {
    std::int32_t exit_code = 0;
    // Standard output up to the process layer's bound (process::max_kept_output), invalid
    // UTF-8 replaced by U+FFFD, how many bytes came after it and whether those hold anything
    // but white space.
    std::string stdout_text;
    std::string stderr_text; // the same for standard error
    std::uint64_t stdout_left_out = 0;
    std::uint64_t stderr_left_out = 0;
    bool stdout_left_out_not_white_space = false;
    bool stderr_left_out_not_white_space = false;
    bool killed = false; // its deadline (RunOptions::kill_after) passed and its group was ended
    std::chrono::nanoseconds duration{}; // from just before its start until it was waited for
    std::string transcript;              // the run's transcript, when RunOptions::report was false

    // Whether the whole of standard output, the part past the bound included, is nothing but
    // white space.
    bool stdout_only_white_space() const;
    // Whether standard output surely does not hold `needle`: not in the kept text, and either
    // nothing was left out or what was is only white space and `needle` does not end in white
    // space (so that no occurrence can end past the bound). An output cut by the bound with
    // anything else past it cannot show that a text is absent, and fails such a check.
    bool stdout_lacks(std::string_view needle) const;

    // The outputs as a failure message embeds them, so that it counts what the bound left out
    // and says when that holds more than white space.
    harness::Examined stdout_examined() const;
    harness::Examined stderr_examined() const;
};

// How a run is carried out beyond its command.
struct RunOptions {
    // Ends the child together with its whole group (SIGKILL to the process group;
    // TerminateJobObject) once this long has passed since it started, if it is still running;
    // the time its held output waited for the release does not count.
    std::optional<std::chrono::nanoseconds> kill_after;
    // Whether the transcript goes to the case's failure report at once. A case that makes
    // hundreds of runs keeps them in ToolRun::transcript instead and reports those that
    // concern its failure (a run that fails to start or to be waited for is reported anyway).
    bool report = true;
};

// The texts a run aborts with when the program cannot be started, or read from or waited for.
struct RunFailureTexts {
    std::string_view start;
    std::string_view wait;
};

// Runs any program (absolute path) and returns its result; a transcript of the run goes to
// the current case's failure report. Aborts the case with the start text, the wait text or
// the write error, each followed by the system's description, pointing at `where`, the line
// that called it.
ToolRun run_program(const process::Command& command, RunFailureTexts texts,
                    const RunOptions& options = {},
                    harness::SourceLocation where = harness::SourceLocation::current());

// The hook payload: {"session_id":ID} or {"session_id":ID,"hook_event_name":"Stop"}.
std::string hook_payload(std::string_view session_id, bool stop_event);

// HOME, USERPROFILE, QEL_HOME and, for the hooks, ZAV_SESSION_ID.
std::vector<process::EnvVar> tool_environment(const std::filesystem::path& home,
                                              std::optional<std::string_view> session_id);

// The tool's three subcommands as commands for the tool path that the suite's main handed the
// harness (see harness::tool_path), and the texts their runs abort with.
process::Command hook_check_command(const std::filesystem::path& home, std::string_view session_id);
process::Command hook_idle_command(const std::filesystem::path& home, std::string_view session_id);
process::Command deliver_command(const std::filesystem::path& home, std::string_view agent,
                                 std::string_view sender, std::string_view body);
inline constexpr RunFailureTexts hook_check_texts{"failed to spawn hook-check",
                                                  "failed to wait on hook-check"};
inline constexpr RunFailureTexts hook_idle_texts{"failed to spawn hook-idle",
                                                 "failed to wait on hook-idle"};
inline constexpr RunFailureTexts deliver_texts{"deliver failed", "deliver failed"};

// The tool's three subcommands, started by that tool path.
ToolRun run_hook_check(const std::filesystem::path& home, std::string_view session_id,
                       harness::SourceLocation where = harness::SourceLocation::current());
ToolRun run_hook_idle(const std::filesystem::path& home, std::string_view session_id,
                      harness::SourceLocation where = harness::SourceLocation::current());
ToolRun run_deliver(const std::filesystem::path& home, std::string_view agent,
                    std::string_view sender, std::string_view body,
                    harness::SourceLocation where = harness::SourceLocation::current());

} // namespace hook_chain
