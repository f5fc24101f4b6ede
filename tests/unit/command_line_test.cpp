// Runs written down as commands: the quoting of each shell, checked against tables of tricky
// strings on every platform (PowerShell itself is not at hand to run them).
#include "process/command_line.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace hook_chain {
namespace {

struct Quoting {
    std::string_view text;
    std::string_view quoted;
};

TEST(CommandLine, WindowsArgumentsFollowTheCommandLineParsersRules) {
    const Quoting table[] = {
        {"plain", "plain"},
        {"", R"("")"},
        {"two words", R"("two words")"},
        {"tab\there", "\"tab\there\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"vertical\vtab", "\"vertical\vtab\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(")", R"("\"")"},
        // Backslashes are literal unless a quote follows them, where each is doubled.
        {R"(C:\dir\file)", R"(C:\dir\file)"},
        {R"(\\server\share\)", R"(\\server\share\)"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(dir with space\)", R"("dir with space\\")"},
        {R"(dir with space\\)", R"("dir with space\\\\")"},
        {"caf\xC3\xA9 \xE2\x80\x98x", "\"caf\xC3\xA9 \xE2\x80\x98x\""},
        {"%PATH%^&|<>", "%PATH%^&|<>"},
    };
    for (const auto& [text, quoted] : table) {
        EXPECT_EQ(quote_windows_argument(text), quoted) << text;
    }
}

TEST(CommandLine, PowerShellLiteralsDoubleEveryKindOfSingleQuote) {
    const Quoting table[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {"it's", "'it''s'"},
        {"''", "''''''"},
        // PowerShell takes U+2018 to U+201B for single quotes too.
        {"\xE2\x80\x98left\xE2\x80\x99", "'\xE2\x80\x98\xE2\x80\x98left\xE2\x80\x99\xE2\x80\x99'"},
        {"\xE2\x80\x9A\xE2\x80\x9B", "'\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
        // Its double quotes (U+201C, U+201D), $, backticks and line breaks are literal in
        // single quotes.
        {"\xE2\x80\x9C$env:HOME\xE2\x80\x9D", "'\xE2\x80\x9C$env:HOME\xE2\x80\x9D'"},
        {"`n $(whoami) \"x\"", "'`n $(whoami) \"x\"'"},
        {"two\r\nlines", "'two\r\nlines'"},
        {R"(C:\Users\a b\)", R"('C:\Users\a b\')"},
        // Neighbours of the quotes stay as they are.
        {"\xE2\x80\x97\xE2\x80\x9C", "'\xE2\x80\x97\xE2\x80\x9C'"},
    };
    for (const auto& [text, quoted] : table) {
        EXPECT_EQ(quote_powershell_literal(text), quoted) << text;
    }
}

TEST(CommandLine, PosixWordsQuoteEveryByte) {
    const Quoting table[] = {
        {"", "''"},
        {"it's", R"('it'\''s')"},
        {"$HOME `x` \\ \"*\"\n", "'$HOME `x` \\ \"*\"\n'"},
        {"\xFF\x01", "'\xFF\x01'"},
    };
    for (const auto& [text, quoted] : table) {
        EXPECT_EQ(quote_posix_word(text), quoted) << text;
    }
}

TEST(CommandLine, Base64) {
    const Quoting table[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string_view("\xFF\x00\x80", 3), "/wCA"},
        {"\xFB\xEF", "++8="},
    };
    for (const auto& [text, encoded] : table) {
        EXPECT_EQ(base64(text), encoded) << text;
    }
}

const process::Command sample{"/opt/zav dir/zav",
                              {"deliver", "it's", ""},
                              {{"HOME", "/tmp/h"}, {"odd-name", "v'1"}},
                              "-n 100%\\ '\n\t\x01\xC3\xA9"};

TEST(CommandLine, PosixReplayPipesTheInputIntoTheProgram) {
    EXPECT_EQ(
        posix_replay_command(sample),
        R"(printf '\055n 100\045\134 \047\n\t\001\303\251' | env -- 'HOME=/tmp/h' 'odd-name=v'\''1')"
        R"( '/opt/zav dir/zav' 'deliver' 'it'\''s' '')");
    // A program whose path holds '=' is not taken by env for a variable.
    EXPECT_EQ(posix_replay_command({"/a=b/zav", {}, {{"x.y", "1"}}, ""}),
              R"sh(printf '' | env -- 'x.y=1' "$(command -v nice)" -n 0 '/a=b/zav')sh");
    // Without variables the shell starts it: a quoted word is never an assignment.
    EXPECT_EQ(posix_replay_command({"/a=b/zav", {"x"}, {}, "in"}), "printf 'in' | '/a=b/zav' 'x'");
}

TEST(CommandLine, PowerShellReplayWritesTheInputFromBase64) {
    EXPECT_EQ(powershell_replay_command({R"(C:\Program Files\zav's\zav.exe)",
                                         {"deliver", "two words", R"(end\)"},
                                         {{"HOME", R"(C:\Users\x)"}},
                                         "hi\n"}),
              "& { $s = New-Object System.Diagnostics.ProcessStartInfo; "
              R"($s.FileName = 'C:\Program Files\zav''s\zav.exe'; )"
              R"($s.Arguments = 'deliver "two words" end\'; )"
              "$s.UseShellExecute = $false; $s.RedirectStandardInput = $true; "
              R"($s.EnvironmentVariables['HOME'] = 'C:\Users\x'; )"
              "$p = [System.Diagnostics.Process]::Start($s); "
              "$b = [Convert]::FromBase64String('aGkK'); "
              "$p.StandardInput.BaseStream.Write($b, 0, $b.Length); $p.StandardInput.Close(); "
              "$p.WaitForExit(); \"exit code: $($p.ExitCode)\" }");
}

} // namespace
} // namespace hook_chain
