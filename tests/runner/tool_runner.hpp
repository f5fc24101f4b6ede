// Runs the tool, as the assistant's hooks do, inside a case's sandbox home.
#pragma once

#include "harness/check.hpp"
#include "process/process.hpp"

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
    // UTF-8 replaced by U+FFFD, and how many bytes came after it.
    std::string stdout_text;
    std::string stderr_text; // the same for standard error
    std::uint64_t stdout_left_out = 0;
    std::uint64_t stderr_left_out = 0;

    // The outputs as a failure message embeds them, so that it counts what the bound left out.
    harness::Examined stdout_examined() const { return {stdout_text, stdout_left_out}; }
    harness::Examined stderr_examined() const { return {stderr_text, stderr_left_out}; }
};

// The texts a run aborts with when the program cannot be started, or read from or waited for.
struct RunFailureTexts {
    std::string_view start;
    std::string_view wait;
};

// Runs any program (absolute path) and returns its result; a transcript of the run goes to
// the current case's failure report. Aborts the case with the start text, the wait text or
// the write error, each followed by the system's description.
ToolRun run_program(const process::Command& command, RunFailureTexts texts);

// The hook payload: {"session_id":ID} or {"session_id":ID,"hook_event_name":"Stop"}.
std::string hook_payload(std::string_view session_id, bool stop_event);

// HOME, USERPROFILE, QEL_HOME and, for the hooks, ZAV_SESSION_ID.
std::vector<process::EnvVar> tool_environment(const std::filesystem::path& home,
                                              std::optional<std::string_view> session_id);

// The tool's three subcommands, started by the tool path that the suite's main handed the
// harness (see harness::tool_path).
ToolRun run_hook_check(const std::filesystem::path& home, std::string_view session_id);
ToolRun run_hook_idle(const std::filesystem::path& home, std::string_view session_id);
ToolRun run_deliver(const std::filesystem::path& home, std::string_view agent,
                    std::string_view sender, std::string_view body);

} // namespace hook_chain
