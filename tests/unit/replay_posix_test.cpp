// The replay command of a transcript, run by the shell, does what the recorded run did.
#include "fixtures/platform.hpp"
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "harness/run_control.hpp"
#include "process/command_line.hpp"
#include "process/process.hpp"
#include "runner/tool_runner.hpp"
#include "text/text.hpp"
#include "unit/probe_child_path.hpp"

#include <algorithm>
#include <filesystem>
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
        // The number, without the note on what ended the run.
        const std::string exit_code = field(transcript, "exit code: ");
        EXPECT_EQ(std::to_string(replay.exit_code), exit_code.substr(0, exit_code.find(' ')))
            << line;
        EXPECT_EQ(escape_for_report(replay.stdout_bytes), field(transcript, "stdout: ")) << line;
        if (command.args.front() != "signal") {
            EXPECT_EQ(escape_for_report(replay.stderr_bytes), field(transcript, "stderr: "))
                << line;
        }
    }
}

// The probe's "environ" report split into its arguments and its environment entries (sorted).
struct Started {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool operator==(const Started&) const = default;
};

std::string name_of(const std::string& entry) {
    return entry.substr(0, entry.find('=', 1));
}

Started started_from(const std::string& report) {
    Started started;
    for (std::size_t at = 0; at < report.size();) {
        const std::size_t colon = report.find(':', at);
        if (colon == std::string::npos) {
            ADD_FAILURE() << "unreadable report: " << escape_for_report(report);
            break;
        }
        const std::string kind = report.substr(at, 3);
        const std::size_t length = std::stoul(report.substr(at + 4, colon - at - 4));
        std::string text = report.substr(colon + 1, length);
        at = colon + 1 + length + 1;
        (kind == "arg" ? started.args : started.env).push_back(std::move(text));
    }
    std::sort(started.env.begin(), started.env.end());
    return started;
}

// Leaves out the entries of these names.
Started without(Started started, const std::vector<std::string>& names) {
    std::erase_if(started.env, [&](const std::string& entry) {
        return std::find(names.begin(), names.end(), name_of(entry)) != names.end();
    });
    return started;
}

std::string shown(const Started& started) {
    std::string text;
    for (const auto& arg : started.args) {
        text += "  arg " + escape_for_report(arg) + "\n";
    }
    for (const auto& entry : started.env) {
        text += "  env " + escape_for_report(entry) + "\n";
    }
    return text;
}

// The shell of that name, where Debian installs it.
std::string shell_path(const std::string& name) {
    for (const std::string dir : {"/usr/bin/", "/bin/"}) {
        if (std::filesystem::exists(dir + name)) {
            return dir + name;
        }
    }
    ADD_FAILURE() << name << " is not installed (Debian package " << name
                  << "): the replay line is checked in dash, bash and zsh";
    return {};
}

// The replay line, run by each shell, starts the program with the arguments and the
// environment the run had, every variable as recorded: names no shell can assign or that a
// shell treats specially, a name starting with '-', one holding '=' (the run sets what the
// system makes of it, and so does the line), empty values and values with line feeds, quotes
// and expansions, under a program path with '=', spaces and quotes.
TEST(ReplayPosix, EveryShellStartsTheProgramWithExactlyTheRecordedEnvironment) {
    const std::filesystem::path dir = platform::make_private_temp_directory();
    struct Removed {
        std::filesystem::path path;
        ~Removed() { platform::remove_tree(path); }
    } removed{dir};
    const std::filesystem::path odd_dir = dir / "odd dir=it's \"q\" $x";
    std::filesystem::create_directory(odd_dir);
    const std::string odd_program = (odd_dir / "probe=child").string();
    std::filesystem::create_symlink(std::string(probe_child_path), odd_program);

    const std::vector<process::EnvVar> odd_env = {
        {"x.y", "dotted"},
        {"-a", "dash first"},
        {"a=b", "c"},
        {"EMPTY", ""},
        {"LINES_", "one\ntwo\n"},
        {"QUOTES", "it's \"q\" $HOME `id` \\ %s"},
        {"UID", "12345"},
        {"path", "zsh ties this to PATH"},
        {"HOME", "/tmp/it's home"},
    };
    const std::vector<std::string> args = {"environ", "", "two words", "x=y", "-n", "it's"};
    std::vector<process::EnvVar> with_path = odd_env;
    with_path.push_back({"PATH", "/nonexistent"});
    const std::vector<process::Command> runs = {
        {std::string(probe_child_path), args, odd_env, "in"},
        {odd_program, args, odd_env, ""},
        {odd_program, args, with_path, ""},
        {odd_program, args, {}, ""},
        {std::string(probe_child_path), args, {{"x.y", "alone"}}, ""},
    };
    for (const std::string shell : {"dash", "bash", "zsh"}) {
        const std::string path = shell_path(shell);
        if (path.empty()) {
            continue;
        }
        // What the shell adds to the environment of every command it starts (the last
        // command, the nesting level, the working directory; zsh also HOME and LOGNAME when
        // they are not set): the entries that its plain start of the probe has and the probe
        // started directly has not. A recorded variable of such a name is compared all the same.
        const process::Command plain{std::string(probe_child_path), {"environ"}, {}, ""};
        const Started alone = started_from(process::run_process(plain).stdout_bytes);
        const Started by_shell = started_from(
            process::run_process({path, {"-c", posix_replay_command(plain)}, {}, ""}).stdout_bytes);
        std::vector<std::string> added;
        for (const auto& entry : by_shell.env) {
            if (std::find(alone.env.begin(), alone.env.end(), entry) == alone.env.end()) {
                added.push_back(name_of(entry));
            }
        }
        for (const auto& command : runs) {
            std::vector<std::string> ignored;
            for (const auto& name : added) {
                if (std::none_of(command.env.begin(), command.env.end(),
                                 [&](const auto& var) { return var.name == name; })) {
                    ignored.push_back(name);
                }
            }
            const std::string line = posix_replay_command(command);
            const process::Outcome direct = process::run_process(command);
            const process::Outcome replay = process::run_process({path, {"-c", line}, {}, ""});
            const Started expected = without(started_from(direct.stdout_bytes), ignored);
            const Started got = without(started_from(replay.stdout_bytes), ignored);
            EXPECT_EQ(replay.exit_code, 0) << shell << ": " << line << "\n"
                                           << escape_for_report(replay.stderr_bytes);
            EXPECT_TRUE(got == expected) << shell << ": " << line << "\nexpected:\n"
                                         << shown(expected) << "got:\n"
                                         << shown(got);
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
