/*
 * Starts zav with CreateProcessW and follows it by its process handle. The constructor opens
 * inheritable handles for the three standard streams, builds one quoted command line and one
 * environment block, and closes its own stream handles when it returns. Unlike a pid, the process
 * handle stays valid after the child's end, so wait() and ended() can query it until the
 * destructor closes it. Several answers depend on whether the tests run under Wine.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX

#include "support/child.hpp"
#include "utf8_path.hpp"

#include <cwchar>
#include <cwctype>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <windows.h>

namespace zav::testing {

namespace {

[[noreturn]] void fail(const std::string& what, DWORD error) {
    throw std::runtime_error(what + ": " + std::system_category().message(static_cast<int>(error)));
}

// Goes through the path conversion because arguments and variables are UTF-8 here, while the calls
// ending in W take UTF-16.
std::wstring wide(const std::string& text) {
    return path_from_utf8(text).wstring();
}

// Closes a handle on destruction.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(nullptr); }
    // Closes the handle held so far before taking the new one. Both null and INVALID_HANDLE_VALUE
    // count as holding nothing, as Windows calls differ in which they return on failure.
    void reset(HANDLE handle) noexcept {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
        handle_ = handle;
    }
    [[nodiscard]] HANDLE get() const noexcept { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

// A file opened for the child, inheritable.
HANDLE open_inheritable(const std::filesystem::path& file, DWORD access, DWORD disposition) {
    // TRUE marks the handle inheritable; without it the child could not use the handle as a
    // standard stream. The caller owns the result and must close it. Full sharing lets a test read
    // or remove the file while the child has it open.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE handle =
        CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        fail("cannot open " + file.string(), GetLastError());
    }
    return handle;
}

// One argument quoted as the C runtime parses a command line.
std::wstring quoted(const std::wstring& arg) {
    // Backslashes alone need no quotes, so C:\x passes unchanged. An empty argument does need
    // them, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote, so their number is known to matter only
        // once the next character is seen. One backslash before a quote becomes 1 * 2 + 1 = 3,
        // which parses back to a backslash and a literal quote; before any other character it
        // stays one.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

// Windows ignores case in variable names, so an override of PATH has to replace an inherited Path.
bool same_name(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The inherited environment with `env` set over it, as a block for CreateProcessW.
std::wstring environment_block(const Env& env) {
    std::vector<std::pair<std::wstring, std::wstring>> overrides;
    for (const auto& [name, value] : env) {
        overrides.emplace_back(wide(name), wide(value));
    }
    std::wstring block;
    wchar_t* strings = GetEnvironmentStringsW();
    // The block is a run of null-terminated strings that ends at an empty one; each step skips a
    // string and its null.
    for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0';
         entry += wcslen(entry) + 1) {
        const std::wstring text(entry);
        // The search starts at 1 because Windows keeps each drive's current directory in entries
        // such as =C:=C:\dir, whose name, =C:, itself begins with an equals sign.
        const std::wstring name = text.substr(0, text.find(L'=', 1));
        bool replaced = false;
        for (const auto& [override_name, value] : overrides) {
            replaced = replaced || same_name(name, override_name);
        }
        if (!replaced) {
            block += text;
            block += L'\0';
        }
    }
    FreeEnvironmentStringsW(strings);
    for (const auto& [name, value] : overrides) {
        block += name + L"=" + value;
        block += L'\0';
    }
    // An extra null after the last entry's own ends the block.
    block += L'\0';
    return block;
}

// Wine's ntdll exports its version; Windows' does not.
bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Wine's process creation fails now and then under load (many children started at once on a
// busy machine) with ERROR_INTERNAL_ERROR, before anything of the child has run; a few more
// tries get it started. Windows itself never fails a start that way, and under it nothing is
// retried: the tests judge the tool, not the emulator's start of it.
bool may_retry_start(DWORD error, int attempt) {
    // Attempts 1 to 4 may be followed by another, so a start is tried five times at most, with
    // pauses of 20, 40, 60 and 80 ms between them.
    return error == ERROR_INTERNAL_ERROR && attempt < 5 && under_wine();
}

} // namespace

Child::Child(const ChildPlan& plan) : process_(0) {
    const Handle input(open_inheritable(plan.input, GENERIC_READ, OPEN_EXISTING));
    const Handle errors(open_inheritable(plan.errors, GENERIC_WRITE, CREATE_ALWAYS));
    Handle output;
    switch (plan.output_kind) {
    case Output::file:
        output.reset(open_inheritable(plan.output, GENERIC_WRITE, CREATE_ALWAYS));
        break;
    case Output::full_device:
        throw std::runtime_error("this system has no full device");
    case Output::closed_pipe: {
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (CreatePipe(&read_end, &write_end, &inherit, 0) == 0) {
            fail("CreatePipe", GetLastError());
        }
        // Both ends were created inheritable, so the reading end must be closed before
        // CreateProcessW; a copy inherited by the child would keep the pipe whole.
        CloseHandle(read_end); // the reader is gone before the child writes a byte
        output.reset(write_end);
        break;
    }
    }

    const std::string executable =
        plan.program == Program::seamed ? ZAV_SEAMED_EXECUTABLE : ZAV_TEST_EXECUTABLE;
    const std::wstring program = wide(executable);
    std::wstring command_line = quoted(program);
    for (const std::string& arg : plan.args) {
        command_line += L' ';
        command_line += quoted(wide(arg));
    }
    std::wstring block = environment_block(plan.env);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = output.get();
    startup.hStdError = errors.get();
    PROCESS_INFORMATION info{};
    for (int attempt = 1;; ++attempt) {
        // CreateProcessW may write to the command line, so it gets a modifiable buffer. Handle
        // inheritance must be on for the standard streams, and the Unicode flag tells it that the
        // block holds wide characters.
        if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr,
                           &startup, &info) != 0) {
            break;
        }
        const DWORD error = GetLastError();
        if (!may_retry_start(error, attempt)) {
            fail("CreateProcessW " + executable, error);
        }
        Sleep(static_cast<DWORD>(20 * attempt));
    }
    // Only the process handle is needed from here on; the thread's would otherwise stay open.
    CloseHandle(info.hThread);
    process_ = reinterpret_cast<std::intptr_t>(info.hProcess);
}

Child::Child(Child&& other) noexcept
    : process_(std::exchange(other.process_, 0)), waited_(other.waited_),
      exit_code_(other.exit_code_) {}

Child::~Child() {
    if (process_ == 0) {
        return;
    }
    if (!waited_) {
        kill();
        try {
            wait();
        } catch (...) {
            // Nothing more can be done for a child that cannot be waited for.
        }
    }
    // The handle is closed even when the child was waited for long ago, since waiting does not
    // release it. Only a moved-from Child, whose process_ is 0, has nothing to close.
    CloseHandle(reinterpret_cast<HANDLE>(process_));
}

void Child::kill() {
    if (!waited_) {
        // 137 is what the POSIX side reports for SIGKILL (128 + 9), so a killed child gives the
        // same code on both. TerminateProcess does not wait for the end; wait() does.
        TerminateProcess(reinterpret_cast<HANDLE>(process_), 137);
    }
}

int Child::wait() {
    if (waited_) {
        return exit_code_;
    }
    const HANDLE process = reinterpret_cast<HANDLE>(process_);
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
        fail("WaitForSingleObject", GetLastError());
    }
    // The code is asked for only after the wait, because a running process reports STILL_ACTIVE
    // (259) instead.
    DWORD code = 0;
    if (GetExitCodeProcess(process, &code) == 0) {
        fail("GetExitCodeProcess", GetLastError());
    }
    waited_ = true;
    exit_code_ = static_cast<int>(code);
    return exit_code_;
}

bool Child::ended() {
    if (waited_) {
        return true;
    }
    // A timeout of 0 only looks at the state and returns at once.
    const DWORD state = WaitForSingleObject(reinterpret_cast<HANDLE>(process_), 0);
    if (state == WAIT_TIMEOUT) {
        return false;
    }
    if (state != WAIT_OBJECT_0) {
        fail("WaitForSingleObject", GetLastError());
    }
    // The process has ended, so this does not block; it stores the exit code for later calls.
    wait();
    return true;
}

// A false result, unlike an exception, lets the caller skip its test.
bool make_fifo(const std::filesystem::path& /*file*/) {
    return false;
}

bool file_size_limits() {
    return false;
}

bool children_end_reliably() {
    return !under_wine();
}

int children_at_once(int native, int emulated) {
    return under_wine() ? emulated : native;
}

std::optional<std::filesystem::path> full_device() {
    return std::nullopt;
}

} // namespace zav::testing
