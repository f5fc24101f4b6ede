// The replay commands of a failed case, pasted into the shell, run the tool again in the kept
// home and give the recorded exit code and outputs.
#include "fixtures/sandbox_home.hpp"
#include "suite_runs/suite_runs.hpp"
#include "text/text.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace hook_chain::faults {
namespace {

namespace fs = std::filesystem;

// The value of a transcript line that starts with `label`, from `at` on.
std::string field_after(const std::string& text, std::size_t at, const std::string& label) {
    const std::size_t found = text.find("\n  " + label, at);
    if (found == std::string::npos) {
        return "<no " + label + ">";
    }
    const std::size_t start = found + 3 + label.size();
    return text.substr(start, text.find('\n', start) - start);
}

struct ReplayEntry {
    std::string_view fault;
    std::string_view case_name;
};

void PrintTo(const ReplayEntry& entry, std::ostream* out) {
    *out << entry.fault << " in " << entry.case_name;
}

class KeptHomeReplay : public testing::TestWithParam<ReplayEntry> {};

TEST_P(KeptHomeReplay, ShellRunOfTheReplayGivesTheRecordedResult) {
    const ReplayEntry& entry = GetParam();
    const ScratchDirectory scratch;
    const fs::path temp = scratch.path() / "tmp";
    fs::create_directory(temp);
    // The replay sets only what the runner set on top; the rest comes from the user's shell,
    // here the environment the suite had.
    std::vector<process::EnvVar> env = temp_directory_environment(temp);
    env.push_back({"HOOK_CHAIN_FAKE_FAULT", std::string(entry.fault)});
    const process::Outcome suite =
        run_fault_suite({"--exact", std::string(entry.case_name), "--keep-failed"}, env);
    ASSERT_EQ(suite.exit_code, 101) << suite.stdout_bytes;
    const std::string& console = suite.stdout_bytes;

    std::size_t replays = 0;
    for (std::size_t at = console.find("\nrun: "); at != std::string::npos;
         at = console.find("\nrun: ", at + 1)) {
        const std::size_t replay = console.find("\n  replay: ", at);
        ASSERT_NE(replay, std::string::npos) << console;
        // The command ends where the next transcript, the snapshot or the list begins.
        const std::size_t start = replay + 11;
        const std::size_t end =
            std::min({console.find("\nrun: ", start), console.find("\nsandbox home ", start),
                      console.find("\nfailures:\n", start)});
        const std::string line = console.substr(start, end - start);
        const process::Outcome again = process::run_process({"/bin/sh", {"-c", line}, env, ""});
        // The number, without the note on what ended the run.
        const std::string exit_code = field_after(console, at, "exit code: ");
        EXPECT_EQ(std::to_string(again.exit_code), exit_code.substr(0, exit_code.find(' ')))
            << line;
        EXPECT_EQ(escape_for_report(again.stdout_bytes), field_after(console, at, "stdout: "))
            << line;
        EXPECT_EQ(escape_for_report(again.stderr_bytes), field_after(console, at, "stderr: "))
            << line;
        ++replays;
    }
    EXPECT_GE(replays, 1u) << console;
    for (const auto& home : entries_of(temp)) {
        remove_tree(temp / home);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KeptHomeReplay,
    testing::Values(ReplayEntry{"exit_255", "hook_check_no_messages_returns_empty"},
                    ReplayEntry{"deliver_exits_1_with_stderr",
                                "full_hook_chain_deliver_check_idle"},
                    ReplayEntry{"idle_prints_json_line", "hook_idle_leaves_messages_for_poll"}),
    [](const testing::TestParamInfo<ReplayEntry>& param) {
        return std::string(param.param.fault) + "_in_" + std::string(param.param.case_name);
    });

} // namespace
} // namespace hook_chain::faults
