#include "harness/host.hpp"
#include "text/windows_status.hpp"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace hook_chain::harness {
namespace {

constexpr DWORD no_event = 0xFFFFFFFF;

// The first console event; no_event while there is none. Written only by the handler.
std::atomic<DWORD> received{no_event};
// Every console event so far that interrupts the run.
std::atomic<unsigned> received_count{0};
// Set once the interrupted run has cleaned up.
HANDLE handled_event = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    // Only recorded, the first and every later one: the run that the first one ends removes
    // its homes and writes its reports whatever follows.
    DWORD none = no_event;
    received.compare_exchange_strong(none, event);
    received_count.fetch_add(1);
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && handled_event != nullptr) {
        // The process ends when this returns, also when the console closes after a Ctrl-C;
        // the system allows a few seconds.
        ::WaitForSingleObject(handled_event, 4000);
    }
    return TRUE;
}

std::string_view event_name(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
        return "Ctrl-C";
    case CTRL_BREAK_EVENT:
        return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
        return "the console's closing";
    case CTRL_LOGOFF_EVENT:
        return "the user's logging off";
    default:
        return "the system's shutting down";
    }
}

} // namespace

void use_plain_line_ends() {
    // Text mode would turn every line feed into CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool stdout_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void enable_terminal_colors() {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (::GetConsoleMode(out, &mode) != 0) {
        ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

void watch_interrupts() {
    handled_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::optional<Interrupt> pending_interrupt() noexcept {
    const DWORD event = received.load();
    if (event == no_event) {
        return std::nullopt;
    }
    return Interrupt{std::string(event_name(event)), static_cast<int>(status_control_c_exit)};
}

unsigned interrupts_received() noexcept {
    return received_count.load();
}

void interrupt_handled() noexcept {
    if (handled_event != nullptr) {
        ::SetEvent(handled_event);
    }
}

std::FILE* open_for_writing(const std::filesystem::path& path) {
    return ::_wfopen(path.c_str(), L"wb");
}

ReportPathKind report_path_kind(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    // Opened for no access, as a directory may be, following reparse points: a device such as
    // NUL or CON opens as a character device, a named pipe as a pipe.
    const HANDLE handle =
        ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            error = {static_cast<int>(code), std::system_category()};
        }
        return ReportPathKind::missing;
    }
    ReportPathKind kind = ReportPathKind::in_place;
    if (::GetFileType(handle) == FILE_TYPE_DISK) {
        BY_HANDLE_FILE_INFORMATION information{};
        if (::GetFileInformationByHandle(handle, &information) == 0) {
            error = {static_cast<int>(::GetLastError()), std::system_category()};
        } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            kind = ReportPathKind::directory;
        } else {
            kind = ReportPathKind::regular;
        }
    }
    ::CloseHandle(handle);
    return kind;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
        return {static_cast<int>(::GetLastError()), std::system_category()};
    }
    return {};
}

std::string host_name() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (::GetComputerNameA(name, &size) == 0) {
        return "";
    }
    return std::string(name, size);
}

std::string_view platform_name() {
    return "windows";
}

} // namespace hook_chain::harness
