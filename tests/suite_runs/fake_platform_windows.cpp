/*
 * Gives the fake tool its Windows versions of process ending, standard stream handling, background
 * pipe holders and locked file access, built on Win32 calls. A pipe holder is a second copy of the
 * running program that inherits duplicates of the standard output and error handles. Appends and
 * FileLock both take an exclusive lock over the whole file range and wait for it, so processes
 * working on one path go one after another. Failed file operations throw with the system error
 * number, while a holder that cannot start is reported as id 0.
 */
#include "suite_runs/fake_platform.hpp"
#include "text/windows_status.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <stdexcept>
#include <string>
#include <windows.h>

namespace fake_zav::platform {

void ignore_broken_pipe() {}

// In text mode the C runtime would turn each "\n" written into "\r\n", so the two bytes "a\n"
// would reach the pipe as three.
void set_binary_stdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

// Windows gives no list of the handles a process inherited; the runner's handle list is
// checked by the project's own Windows tests instead.
std::string inherited_descriptors() {
    return {};
}

// TerminateProcess runs no exit handlers and flushes no stdio buffers, so output still buffered is
// lost, as in a kill from outside.
void kill_self() {
    // What the console's Ctrl+C kill leaves as the exit code.
    TerminateProcess(GetCurrentProcess(), hook_chain::status_control_c_exit);
    ExitProcess(1); // not reached
}

void crash() {
    // No exception is raised, so no handler can step in; the parent sees just the exit code.
    TerminateProcess(GetCurrentProcess(), 0xC0000005); // STATUS_ACCESS_VIOLATION
    ExitProcess(1);                                    // not reached
}

void close_stdin_unread() {
    CloseHandle(GetStdHandle(STD_INPUT_HANDLE));
    // The slot would otherwise keep the closed handle's value, which the system may hand out again
    // for another object.
    SetStdHandle(STD_INPUT_HANDLE, nullptr);
}

namespace {

// Returns a duplicate that a child process can inherit, whatever the original's setting; the
// caller closes it. It stays null when duplication fails.
HANDLE inheritable(DWORD which) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(which), GetCurrentProcess(), &copy, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
    return copy;
}

// Keeps a path with spaces as one argument, and an empty marker as "" so that it still holds its
// place.
std::wstring quoted(const std::wstring& text) {
    return L"\"" + text + L"\"";
}

} // namespace

// Starts this program again as `fake_zav --hold-pipes MS MARKER` with this process's
// standard output and error.
std::uint64_t start_pipe_holder(const std::filesystem::path&, std::chrono::milliseconds hold,
                                const std::filesystem::path& marker, Holder where) {
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
    // A truncated path is reported as the full buffer size, so that length counts as failure too.
    if (length == 0 || length >= std::size(self)) {
        return 0;
    }
    std::wstring line = quoted(self) + L" --hold-pipes " + std::to_wstring(hold.count()) + L" " +
                        quoted(marker.wstring());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
    startup.hStdError = inheritable(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    std::uint64_t id = 0;
    const auto create = [&](DWORD flags) {
        return CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | flags,
                              nullptr, nullptr, &startup, &process) != 0;
    };
    // If the job refuses the breakaway, the first call fails and the second starts the holder
    // inside the job.
    if ((where == Holder::escaped && create(CREATE_BREAKAWAY_FROM_JOB)) || create(0)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        id = process.dwProcessId;
    }
    // Left open, these inheritable copies could pass to later children and keep the pipes open
    // through them.
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);
    return id;
}

void append_whole(const std::filesystem::path& path, std::string_view text) {
    // An append-only handle (FILE_APPEND_DATA alone) is not enough: under Wine two processes
    // appending at once can still overwrite each other's line. The whole file is locked
    // instead, and the write goes to its end while the lock is held.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("open " + path.string() + ": error " +
                                 std::to_string(GetLastError()));
    }
    OVERLAPPED whole{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        throw std::runtime_error("lock " + path.string() + ": error " + std::to_string(error));
    }
    // The end is looked up after the lock is held: if a 10-byte file grew by 5 during the wait,
    // this write starts at 15.
    const LARGE_INTEGER none{};
    DWORD written = 0;
    const BOOL ok =
        SetFilePointerEx(file, none, nullptr, FILE_END) &&
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    // Saved before the unlock and close, which may overwrite it.
    const DWORD error = GetLastError();
    UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(file);
    if (!ok || written != text.size()) {
        throw std::runtime_error("append to " + path.string() + ": error " +
                                 std::to_string(ok ? 0 : error));
    }
}

std::uint64_t current_process_id() {
    return GetCurrentProcessId();
}

std::chrono::milliseconds slow_start_allowance() {
    return std::chrono::milliseconds(600);
}

// The sharing flags let other processes open the file meanwhile, so they wait at the lock instead
// of failing to open.
FileLock::FileLock(const std::filesystem::path& path)
    : handle_(reinterpret_cast<std::intptr_t>(
          CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr))) {
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("open " + path.string() + ": error " +
                                 std::to_string(GetLastError()));
    }
    OVERLAPPED whole{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        const DWORD error = GetLastError();
        // A throwing constructor gets no destructor call, so the handle is closed here.
        CloseHandle(file);
        throw std::runtime_error("lock " + path.string() + ": error " + std::to_string(error));
    }
}

// Closing the handle also releases the lock.
FileLock::~FileLock() {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

} // namespace fake_zav::platform
