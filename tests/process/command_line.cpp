#include "process/command_line.hpp"

#include <array>
#include <cstdint>

namespace hook_chain {
namespace {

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
    // Every variable goes through env, whatever its name: a shell assigns only names it
    // takes for its own (no "x.y"), refuses or acts on some of those (bash's readonly UID,
    // zsh's special parameters), and drops from the environment it passes on the names it
    // cannot hold. env sets each word with a '=' as it is, "--" keeping a name that starts
    // with '-' from being read as an option.
    if (!command.env.empty()) {
        line += " env --";
        for (const auto& var : command.env) {
            line += ' ' + quote_posix_word(var.name + '=' + var.value);
        }
        // env would take a program path holding '=' for one more variable. nice with no
        // change of priority starts it as it is and passes the environment on untouched; the
        // shell finds nice by its own search path, before env sets any PATH of the run.
        if (command.program.find('=') != std::string::npos) {
            line += R"sh( "$(command -v nice)" -n 0)sh";
        }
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
