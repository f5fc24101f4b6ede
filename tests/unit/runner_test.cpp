// The tool runner against the probe program, which the tests hand the runner as the tool.
#include "fixtures/paths.hpp"
#include "harness/check.hpp"
#include "runner/tool_runner.hpp"
#include "text/text.hpp"
#include "unit/probe_child_path.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace hook_chain {
namespace {

ToolRun probe(std::vector<std::string> args, std::string input = "") {
    return run_program({std::string(probe_child_path), std::move(args), {}, std::move(input)},
                       {"failed to spawn probe", "failed to wait on probe"});
}

std::string failure_of(const process::Command& command) {
    try {
        run_program(command, {"failed to spawn hook-check", "failed to wait on hook-check"});
    } catch (const harness::CaseFailure& failure) {
        return failure.message();
    }
    return "<no failure>";
}

TEST(ToolRunner, EmptyOutput) {
    const ToolRun run = probe({"out", ""});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(run.stderr_text, "");
}

TEST(ToolRunner, OutputIsDecodedButNotTrimmed) {
    const ToolRun run = probe({"out", "0a20F09F98417E0d0a"}); // "\n \xF0\x9F\x98" "A~\r\n"
    EXPECT_EQ(run.stdout_text, "\n \xEF\xBF\xBD"
                               "A~\r\n");
    const ToolRun err = probe({"err", "C0AF0920"});
    EXPECT_EQ(err.stderr_text, "\xEF\xBF\xBD\xEF\xBF\xBD\t ");
    EXPECT_EQ(err.stdout_text, "");
}

TEST(ToolRunner, InputArrivesWholeAndOutputsDoNotStall) {
    const std::string big(3 * 1024 * 1024 + 17, 'x'); // far more than a pipe holds
    EXPECT_EQ(probe({"echo"}, big).stdout_text, big);
    const ToolRun flood = probe({"flood-stderr", std::to_string(8 * 1024 * 1024)});
    EXPECT_EQ(flood.stdout_text, "done");
    EXPECT_EQ(flood.stderr_text.size(), 8u * 1024 * 1024);
}

// Past the process layer's bound an output is drained to its end (the tool is not held up,
// and what it writes on the other output still arrives) and counted, not kept.
TEST(ToolRunner, AnOutputPastTheBoundIsKeptUpToItAndTheRestCounted) {
    const ToolRun whole = probe({"flood-stderr", std::to_string(process::max_kept_output)});
    EXPECT_EQ(whole.stderr_text.size(), process::max_kept_output);
    EXPECT_EQ(whole.stderr_left_out, 0u);
    const std::size_t past = (std::size_t{3} << 20) + 5;
    const ToolRun flood =
        probe({"flood-stderr", std::to_string(process::max_kept_output + past)});
    EXPECT_EQ(flood.stdout_text, "done");
    EXPECT_EQ(flood.stdout_left_out, 0u);
    EXPECT_EQ(flood.stderr_text, std::string(process::max_kept_output, 'e'));
    EXPECT_EQ(flood.stderr_left_out, past);
    EXPECT_EQ(flood.stderr_examined().left_out, past);
}

TEST(ToolRunner, ExitCodesAreReturnedNotJudged) {
    EXPECT_EQ(probe({"exit", "3"}).exit_code, 3);
    EXPECT_EQ(probe({"exit", "255"}).exit_code, 255);
}

TEST(ToolRunner, MissingProgramFailsWithTheStartText) {
    const std::string message = failure_of({"/nonexistent/zav", {"hook-check"}, {}, "{}"});
    EXPECT_TRUE(message.starts_with("failed to spawn hook-check: ")) << message;
    EXPECT_GT(message.size(), std::string("failed to spawn hook-check: ").size());
}

TEST(ToolRunner, HookRunsGetPayloadArgumentsAndEnvironment) {
    const ProbeCase probe_case;
    const std::filesystem::path home = "/tmp/some home";
    const ToolRun check = run_hook_check(home, "test-session-empty-001");
    // .qel is joined with the platform's separator.
    EXPECT_EQ(check.stdout_text, "args: hook-check\n"
                                 "HOME=/tmp/some home\n"
                                 "USERPROFILE=/tmp/some home\n"
                                 "QEL_HOME=" +
                                     to_utf8(home / ".qel") +
                                     "\n"
                                     "ZAV_SESSION_ID=test-session-empty-001\n"
                                     "stdin={\"session_id\":\"test-session-empty-001\"}");
    const ToolRun idle = run_hook_idle(home, "test-session-idle-004");
    EXPECT_TRUE(contains(idle.stdout_text, "args: hook-idle\n"));
    EXPECT_TRUE(contains(idle.stdout_text, "\nZAV_SESSION_ID=test-session-idle-004\n"));
    EXPECT_TRUE(contains(idle.stdout_text, "\nstdin={\"session_id\":\"test-session-idle-004\","
                                           "\"hook_event_name\":\"Stop\"}"));
}

TEST(ToolRunner, DeliverLeavesTheSessionVariableAsInherited) {
    const ProbeCase probe_case;
    const char* inherited = std::getenv("ZAV_SESSION_ID");
    const ToolRun run = run_deliver("/tmp/h", "chain-agent", "test-sender", "Chain test message\n");
    EXPECT_TRUE(contains(run.stdout_text, "args: deliver chain-agent test-sender\n"));
    EXPECT_TRUE(contains(run.stdout_text, std::string("\nZAV_SESSION_ID=") +
                                              (inherited ? inherited : "<unset>") + "\n"));
    EXPECT_TRUE(contains(run.stdout_text, "\nstdin=Chain test message\n"));
}

TEST(ToolRunner, OverridesReplaceInheritedVariables) {
    // PATH is inherited; an override of it must leave exactly one, with the new value.
    const ToolRun run = run_program({std::string(probe_child_path),
                                     {"env", "PATH", "HOOK_CHAIN_PROBE_NEW"},
                                     {{"PATH", "/override"}, {"HOOK_CHAIN_PROBE_NEW", "v"}},
                                     ""},
                                    {"spawn", "wait"});
    EXPECT_EQ(run.stdout_text, "PATH=/override\nHOOK_CHAIN_PROBE_NEW=v\n");
}

} // namespace
} // namespace hook_chain
