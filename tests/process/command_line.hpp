// A run written down as text that starts it again: one argument quoted for a Windows command
// line, and a whole run (program, arguments, the variables set over the environment and the
// exact standard input) as one line for a POSIX shell or for PowerShell.
#pragma once

#include "process/process.hpp"

#include <string>
#include <string_view>

namespace hook_chain {

// One argument as CommandLineToArgvW and the C runtime's parser give it back unchanged:
// quoted when it is empty or holds white space or a quote; inside quotes, the backslashes
// before a quote are doubled and the quote escaped, and trailing backslashes are doubled so
// that they do not escape the closing quote. UTF-8 in, UTF-8 out (only ASCII is rewritten).
std::string quote_windows_argument(std::string_view arg);

// A word for a POSIX shell that stands for exactly these bytes: in single quotes, each single
// quote written as '\''.
std::string quote_posix_word(std::string_view bytes);

// A PowerShell string literal for the text: in single quotes, each of the characters
// PowerShell takes for a single quote (' and U+2018 to U+201B) doubled.
std::string quote_powershell_literal(std::string_view text);

// The standard base64 encoding, with padding.
std::string base64(std::string_view bytes);

// One line for a POSIX shell (dash, bash, zsh): printf with the input (every byte outside
// printable ASCII as an octal escape) piped into the program, the variables set on top given
// to env before it, each exactly as recorded whatever its name. Its exit status is the
// program's.
std::string posix_replay_command(const process::Command& command);

// One line for PowerShell: a ProcessStartInfo with the program, the arguments quoted for the
// Windows command line, the variables set on top, and the input written to the program's
// standard input from base64; it waits for the program and shows its exit code.
std::string powershell_replay_command(const process::Command& command);

// The command that runs `command` again when pasted into this platform's shell: the POSIX
// shell line, or the PowerShell one on Windows (each platform's process file chooses).
std::string replay_command(const process::Command& command);

} // namespace hook_chain
