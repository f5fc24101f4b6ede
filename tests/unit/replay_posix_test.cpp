// The replay command of a transcript, run by the shell, does what the recorded run did.
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "harness/run_control.hpp"
#include "process/process.hpp"
#include "runner/tool_runner.hpp"
#include "text/text.hpp"
#include "unit/probe_child_path.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace hook_chain {
namespace {

// The transcript of one run of the probe in a case that keeps its failed homes, or not.
std::string transcript_of(const process::Command& command, bool keep_failed) {
    harness::RunControl run(keep_failed, std::string(probe_child_path));
    harness::CaseContext context(&run);
    {
        harness::CaseContextScope scope(context);
        run_program(command, {"failed to spawn probe", "failed to wait on probe"});
    }
    EXPECT_EQ(context.notes().size(), 1u);
    return context.notes().empty() ? std::string() : context.notes().front();
}

// The value of the transcript's line that starts with `label`, without its line end.
std::string field(const std::string& transcript, const std::string& label) {
    const std::size_t at = transcript.find("\n  " + label);
    if (at == std::string::npos) {
        return "<no " + label + ">";
    }
    const std::size_t start = at + 3 + label.size();
    return transcript.substr(start, transcript.find('\n', start) - start);
}

std::string all_bytes() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) {
        bytes += static_cast<char>(b);
    }
    return bytes;
}

TEST(ReplayPosix, ShellRunOfTheReplayGivesTheRecordedExitCodeAndOutput) {
    const std::string probe(probe_child_path);
    const std::vector<std::string> tricky = {
        "",         "two words",   "it's", "\"q\"", "$HOME", "`id`",    "a\\b\\",
        "-n",       "--",          "%s%%", "x=y",   "*",     "\n",      "tab\t",
        "\xFF\xFE", "caf\xC3\xA9", "!",    "~",     "#",     "; exit 9"};
    const std::vector<process::Command> runs = {
        {probe, {"echo"}, {}, all_bytes()},
        {probe, {"echo"}, {}, "-n"},
        {probe, {"echo"}, {}, "%d\\n'"},
        {probe, {"echo"}, {}, ""},
        {probe,
         [&] {
             std::vector<std::string> args{"args"};
             args.insert(args.end(), tricky.begin(), tricky.end());
             return args;
         }(),
         {},
         ""},
        {probe,
         {"env", "HOME", "QEL_HOME", "ZAV_SESSION_ID", "ODD"},
         {{"HOME", "/tmp/it's here"},
          {"QEL_HOME", "$HOME\n`x`"},
          {"ZAV_SESSION_ID", ""},
          {"ODD", "\xFF;|&"}},
         "{}"},
        {probe, {"err", "6f757402ff"}, {}, ""},
        {probe, {"exit", "3"}, {}, "ignored"},
        // The shell adds its own word about the signal ("Terminated") on its standard error.
        {probe, {"signal", "15"}, {}, "x"},
    };
    for (const auto& command : runs) {
        const std::string transcript = transcript_of(command, true);
        const std::size_t at = transcript.find("\n  replay: ");
        ASSERT_NE(at, std::string::npos) << transcript;
        // The command is the transcript's last line; quoted line feeds may run through it.
        ASSERT_TRUE(transcript.ends_with('\n'));
        const std::string line = transcript.substr(at + 11, transcript.size() - 1 - (at + 11));
        const process::Outcome replay = process::run_process({"/bin/sh", {"-c", line}, {}, ""});
        EXPECT_EQ(std::to_string(replay.exit_code), field(transcript, "exit code: ")) << line;
        EXPECT_EQ(escape_for_report(replay.stdout_bytes), field(transcript, "stdout: ")) << line;
        if (command.args.front() != "signal") {
            EXPECT_EQ(escape_for_report(replay.stderr_bytes), field(transcript, "stderr: "))
                << line;
        }
    }
}

TEST(ReplayPosix, NoReplayUnlessFailedHomesAreKept) {
    const std::string transcript =
        transcript_of({std::string(probe_child_path), {"exit", "0"}, {}, ""}, false);
    EXPECT_FALSE(contains(transcript, "replay:")) << transcript;
    EXPECT_TRUE(transcript.ends_with("  stderr: \"\"\n")) << transcript;
}

TEST(ReplayPosix, ARunThatCannotStartStillGetsItsReplay) {
    harness::RunControl run(true, std::string(probe_child_path));
    harness::CaseContext context(&run);
    {
        harness::CaseContextScope scope(context);
        EXPECT_THROW(run_program({"/nonexistent/zav", {"hook-check"}, {}, "{}"},
                                 {"failed to spawn hook-check", "failed to wait on hook-check"}),
                     harness::CaseFailure);
    }
    ASSERT_EQ(context.notes().size(), 1u);
    EXPECT_TRUE(context.notes()[0].ends_with("\n  replay: printf '{}' | '/nonexistent/zav' "
                                             "'hook-check'\n"))
        << context.notes()[0];
}

} // namespace
} // namespace hook_chain
