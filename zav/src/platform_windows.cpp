/*
 * Gives the rest of zav UTF-8 arguments and environment values on Windows, where the system holds
 * them as UTF-16. Names go out through to_wide and results come back through to_utf8; both throw
 * std::runtime_error when a conversion fails. The standard streams are switched to binary
 * separately.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX

// clang-format off
#include <windows.h> // first: the other Windows headers build on it
#include <shellapi.h>
// clang-format on

#include "platform.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <memory>
#include <stdexcept>

namespace zav::platform {

namespace {

std::string to_utf8(const wchar_t* text) {
    // Length -1 makes the size count the terminating NUL: "ab" gives 3, and pop_back leaves 2.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        throw std::runtime_error("cannot convert text to UTF-8");
    }
    std::string converted(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, converted.data(), size, nullptr, nullptr) !=
        size) {
        throw std::runtime_error("cannot convert text to UTF-8");
    }
    converted.pop_back(); // the converted terminating NUL
    return converted;
}

std::wstring to_wide(const std::string& text) {
    const int size =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0);
    // MB_ERR_INVALID_CHARS makes malformed UTF-8 fail here instead of being converted with
    // replacement characters.
    if (size <= 0) {
        throw std::runtime_error("cannot convert text from UTF-8");
    }
    std::wstring converted(static_cast<std::size_t>(size), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, converted.data(),
                            size) != size) {
        throw std::runtime_error("cannot convert text from UTF-8");
    }
    converted.pop_back();
    return converted;
}

// CommandLineToArgvW returns the pointers and their strings as one block, so a single LocalFree
// releases everything.
struct LocalFreer {
    void operator()(wchar_t** memory) const { LocalFree(memory); }
};

} // namespace

void prepare_standard_streams() {
    // In text mode the C runtime would turn "\n" into "\r\n" on output and the reverse on input.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> utf8_arguments(int /*argc*/, char** /*argv*/) {
    // argv is in the ANSI code page; the wide command line has every character.
    int count = 0;
    const std::unique_ptr<wchar_t*, LocalFreer> wide(CommandLineToArgvW(GetCommandLineW(), &count));
    if (!wide) {
        throw std::runtime_error("cannot read the command line");
    }
    std::vector<std::string> args;
    // Index 0 is the program's name.
    for (int i = 1; i < count; ++i) {
        args.push_back(to_utf8(wide.get()[i]));
    }
    return args;
}

std::optional<std::string> environment_variable(const std::string& name) {
    const wchar_t* value = _wgetenv(to_wide(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    // The value belongs to the C runtime; the caller gets its own converted copy.
    return to_utf8(value);
}

} // namespace zav::platform
