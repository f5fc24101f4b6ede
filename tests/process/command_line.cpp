#include "process/command_line.hpp"

#include <array>
#include <cstdint>

namespace hook_chain {
namespace {

// A name the shell takes as an assignment before a command: a letter or underscore, then
// letters, digits and underscores.
bool is_shell_name(std::string_view name) {
    const auto letter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    if (name.empty() || !letter(name.front())) {
        return false;
    }
    for (const char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    return true;
}

// The printf format that prints exactly the bytes: printable ASCII as it is, but for the
// characters that printf or the quotes would take (\ % ' and a leading -, which printf would
// read as an option), the rest as \n, \t or three octal digits.
std::string printf_format(std::string_view bytes) {
    std::string format;
    format.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (c == '-' && format.empty()) {
            format += "\\055";
        } else if (c == '\n') {
            format += "\\n";
        } else if (c == '\t') {
            format += "\\t";
        } else if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '%' && c != '\'') {
            format += c;
        } else {
            format += '\\';
            format += static_cast<char>('0' + (byte >> 6));
            format += static_cast<char>('0' + ((byte >> 3) & 7));
            format += static_cast<char>('0' + (byte & 7));
        }
    }
    return format;
}

// Whether the UTF-8 sequence at `at` is one that PowerShell reads as a single quote.
std::size_t powershell_quote_length(std::string_view text, std::size_t at) {
    if (text[at] == '\'') {
        return 1;
    }
    // U+2018 to U+201B: E2 80 98 to E2 80 9B.
    const std::string_view rest = text.substr(at);
    if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' &&
        static_cast<std::uint8_t>(rest[2]) >= 0x98 && static_cast<std::uint8_t>(rest[2]) <= 0x9B) {
        return 3;
    }
    return 0;
}

} // namespace

std::string quote_windows_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(arg);
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::string quote_posix_word(std::string_view bytes) {
    std::string word = "'";
    for (const char c : bytes) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    word += '\'';
    return word;
}

std::string quote_powershell_literal(std::string_view text) {
    std::string literal = "'";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t quote = powershell_quote_length(text, at);
        if (quote == 0) {
            literal += text[at++];
            continue;
        }
        literal.append(text.substr(at, quote));
        literal.append(text.substr(at, quote));
        at += quote;
    }
    literal += '\'';
    return literal;
}

std::string base64(std::string_view bytes) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group <<= 8;
            if (k < count) {
                group |= static_cast<std::uint8_t>(bytes[at + k]);
            }
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= count ? alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
    return out;
}

std::string posix_replay_command(const process::Command& command) {
    std::string line = "printf " + quote_posix_word(printf_format(command.input)) + " |";
    bool uses_env = false;
    for (const auto& var : command.env) {
        if (is_shell_name(var.name)) {
            line += ' ' + var.name + '=' + quote_posix_word(var.value);
        }
    }
    // A name the shell cannot assign goes to env, which takes every leading word with a '='
    // for a variable: a program whose path holds one is started through the shell's exec.
    for (const auto& var : command.env) {
        if (!is_shell_name(var.name)) {
            line += uses_env ? " " : " env ";
            uses_env = true;
            line += quote_posix_word(var.name + '=' + var.value);
        }
    }
    if (uses_env && command.program.find('=') != std::string::npos) {
        line += " /bin/sh -c 'exec \"$0\" \"$@\"'";
    }
    line += ' ' + quote_posix_word(command.program);
    for (const auto& arg : command.args) {
        line += ' ' + quote_posix_word(arg);
    }
    return line;
}

std::string powershell_replay_command(const process::Command& command) {
    std::string arguments;
    for (const auto& arg : command.args) {
        arguments += arguments.empty() ? "" : " ";
        arguments += quote_windows_argument(arg);
    }
    std::string line = "& { $s = New-Object System.Diagnostics.ProcessStartInfo; $s.FileName = " +
                       quote_powershell_literal(command.program) +
                       "; $s.Arguments = " + quote_powershell_literal(arguments) +
                       "; $s.UseShellExecute = $false; $s.RedirectStandardInput = $true";
    for (const auto& var : command.env) {
        line += "; $s.EnvironmentVariables[" + quote_powershell_literal(var.name) +
                "] = " + quote_powershell_literal(var.value);
    }
    line += "; $p = [System.Diagnostics.Process]::Start($s); $b = [Convert]::FromBase64String(" +
            quote_powershell_literal(base64(command.input)) +
            "); $p.StandardInput.BaseStream.Write($b, 0, $b.Length); $p.StandardInput.Close(); "
            "$p.WaitForExit(); \"exit code: $($p.ExitCode)\" }";
    return line;
}

} // namespace hook_chain
