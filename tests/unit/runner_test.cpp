// The tool runner against the probe program, which the tests hand the runner as the tool.
#include "fixtures/paths.hpp"
#include "harness/check.hpp"
#include "runner/tool_runner.hpp"
#include "text/text.hpp"
#include "unit/probe_child_path.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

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

// The probe writing `size` spaces and an "A" to a standard output that `hold` holds.
process::Command held_padding(std::size_t size, process::OutputHold& hold) {
    process::Command command{
        std::string(probe_child_path), {"pad-out", std::to_string(size), "41"}, {}, ""};
    command.output = {process::StandardOutput::Kind::held, {}, &hold};
    return command;
}

// A held output is read one byte and then not at all until released: a child that writes more
// than a pipe holds cannot finish its write, so its run cannot end; once released, the whole
// output arrives. A child that writes nothing ends the hold's wait by closing its output.
TEST(ToolRunner, AHeldOutputStallsItsWriterUntilReleased) {
    constexpr std::size_t size = std::size_t{4} << 20; // more than any pipe holds
    process::OutputHold hold;
    const process::Command command = held_padding(size, hold);
    std::atomic<bool> ended{false};
    process::Outcome outcome;
    std::thread run([&] {
        outcome = process::run_process(command);
        ended = true;
    });
    hold.wait_for_output();
    EXPECT_FALSE(ended.load()) << "the run ended while its output was held";
    hold.release();
    run.join();
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.stdout_bytes.size(), size + 1);
    EXPECT_EQ(outcome.stdout_bytes.find_first_not_of(' '), size);

    process::OutputHold quiet;
    process::Command silent{std::string(probe_child_path), {"out", ""}, {}, ""};
    silent.output = {process::StandardOutput::Kind::held, {}, &quiet};
    std::thread silent_run([&] { EXPECT_EQ(process::run_process(silent).stdout_bytes, ""); });
    quiet.wait_for_output();
    silent_run.join();
}

// A run whose output the suite holds is not late for the time it waits: held past its
// deadline, it is not ended, and once released it ends by itself with its whole output.
TEST(ToolRunner, TheTimeAHeldOutputWaitsDoesNotCountAgainstTheDeadline) {
    constexpr std::size_t size = std::size_t{4} << 20; // more than any pipe holds
    process::OutputHold hold;
    const process::Command command = held_padding(size, hold);
    ToolRun run;
    std::thread runner([&] {
        run = run_program(command, {"spawn", "wait"}, {std::chrono::seconds(3), true});
    });
    hold.wait_for_output();
    std::this_thread::sleep_for(std::chrono::seconds(4)); // past the deadline, still held
    hold.release();
    runner.join();
    EXPECT_FALSE(run.killed) << run.transcript;
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text.size(), size + 1);
}

// Past the process layer's bound an output is drained to its end (the tool is not held up,
// and what it writes on the other output still arrives) and counted, not kept.
TEST(ToolRunner, AnOutputPastTheBoundIsKeptUpToItAndTheRestCounted) {
    const ToolRun whole = probe({"flood-stderr", std::to_string(process::max_kept_output)});
    EXPECT_EQ(whole.stderr_text.size(), process::max_kept_output);
    EXPECT_EQ(whole.stderr_left_out, 0u);
    const std::size_t past = (std::size_t{3} << 20) + 5;
    const ToolRun flood = probe({"flood-stderr", std::to_string(process::max_kept_output + past)});
    EXPECT_EQ(flood.stdout_text, "done");
    EXPECT_EQ(flood.stdout_left_out, 0u);
    EXPECT_EQ(flood.stderr_text, std::string(process::max_kept_output, 'e'));
    EXPECT_EQ(flood.stderr_left_out, past);
    EXPECT_EQ(flood.stderr_examined().left_out, past);
}

// What the bound drops is still judged: an output that is white space up to the bound and
// something else past it is not "nothing but white space", and cannot show that a text is
// absent; a character that the bound cuts in two is judged whole, as left out.
TEST(ToolRunner, WhatIsLeftOutPastTheBoundIsJudgedForWhiteSpace) {
    constexpr std::size_t bound = process::max_kept_output;
    struct Row {
        std::size_t spaces;
        std::string tail_hex;
        bool only_white_space;
        std::size_t kept;
    };
    const Row rows[] = {
        {bound + 5, "", true, bound},
        {bound - 1, "E380800A", true, bound - 1},      // ideographic space cut by the bound
        {bound, "78", false, bound},                   // "x"
        {bound + 3, "00", false, bound},               // NUL
        {bound - 2, "E382A2", false, bound - 2},       // a katakana letter cut by the bound
        {bound + 2, "20E380", false, bound},           // a character the output ends inside
        {bound - 4, "0A0A0A0A0A0A2078", false, bound}, // the x well past the bound
    };
    for (const Row& row : rows) {
        const std::string label = std::to_string(row.spaces) + " spaces, " + row.tail_hex;
        const ToolRun run = probe({"pad-out", std::to_string(row.spaces), row.tail_hex});
        EXPECT_EQ(run.stdout_only_white_space(), row.only_white_space) << label;
        EXPECT_EQ(run.stdout_left_out_not_white_space, !row.only_white_space) << label;
        EXPECT_EQ(run.stdout_text.size(), row.kept) << label;
        EXPECT_EQ(trim_white_space(run.stdout_text), "") << label;
        EXPECT_EQ(run.stdout_left_out, row.spaces + row.tail_hex.size() / 2 - row.kept) << label;
        EXPECT_EQ(run.stdout_lacks("Chain test message"), row.only_white_space) << label;
        EXPECT_FALSE(run.stdout_lacks("message\n")) << label; // could end past the bound

        const std::string message =
            harness::Message("should be empty, got: ", run.stdout_examined()).str();
        const std::uint64_t not_shown =
            run.stdout_text.size() - harness::max_embedded_text + run.stdout_left_out;
        const std::string note = " ... and " + std::to_string(not_shown) + " more bytes" +
                                 (row.only_white_space ? "" : " (not only white space)");
        EXPECT_TRUE(message.starts_with("should be empty, got:    ")) << label;
        EXPECT_TRUE(message.ends_with(note))
            << label << ": " << message.substr(message.size() - 80);
        EXPECT_EQ(message.size(), std::string("should be empty, got: ").size() +
                                      harness::max_embedded_text + note.size())
            << label;
    }
    // Below the bound nothing changes: the kept text is all there is.
    const ToolRun whole = probe({"pad-out", "3", "78"});
    EXPECT_FALSE(whole.stdout_only_white_space());
    EXPECT_FALSE(whole.stdout_left_out_not_white_space);
    EXPECT_TRUE(whole.stdout_lacks("Chain test message"));
    EXPECT_EQ(harness::Message("got: ", whole.stdout_examined()).str(), "got:    x");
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

// A session id is any text: the payload stays JSON whatever it holds.
TEST(ToolRunner, HookPayloadEscapesTheSessionId) {
    EXPECT_EQ(hook_payload("a\"b\\c\nd\x01 \xC3\xA9", false),
              "{\"session_id\":\"a\\\"b\\\\c\\nd\\u0001 \xC3\xA9\"}");
    EXPECT_EQ(hook_payload("s", true), R"({"session_id":"s","hook_event_name":"Stop"})");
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
