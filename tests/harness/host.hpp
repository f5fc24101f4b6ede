// What the harness needs of the system it runs on: its standard streams, the interrupts that
// end a run early, and a few facts for the reports. One file per platform implements it
// (host_posix.cpp, host_windows.cpp).
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace hook_chain::harness {

// Makes the report's lines end in a line feed alone on every platform, so that scripts and
// tests that read it see the same bytes everywhere.
void use_plain_line_ends();

// Whether standard output is a terminal (a console on Windows).
bool stdout_is_terminal();

// Makes the terminal act on colour sequences where it needs to be told (Windows consoles).
void enable_terminal_colors();

// An interrupt of the run: what caused it, for the report, and the exit status it leads to.
struct Interrupt {
    std::string reason; // e.g. "SIGINT", "Ctrl-C"
    int status = 0;     // 128 + N for signal N on POSIX; STATUS_CONTROL_C_EXIT on Windows
};

// Installs the process's one interrupt handler; called once, at the start. POSIX: SIGINT,
// SIGTERM and SIGHUP (each left alone when it was ignored at start, as under nohup), and
// SIGPIPE ignored, so that a closed output gives write errors instead of ending the suite.
// Windows: Ctrl-C, Ctrl-Break and the console's closing. Every interrupt is only recorded: the
// first one decides the run's end and its status (see pending_interrupt), and later ones, a
// hurried second Ctrl-C or a terminal closed while the run ends, change neither. The process
// is never ended from the handler, so that an interrupted run always removes its homes and
// writes its reports.
void watch_interrupts();

// The first interrupt received since watch_interrupts, if any. Safe from any thread.
std::optional<Interrupt> pending_interrupt() noexcept;

// How many interrupts have been received since watch_interrupts. Safe from any thread.
unsigned interrupts_received() noexcept;

// Tells the handler that the interrupted run has cleaned up, so that a closing console, which
// ends the process once its handler returns, is held only that long.
void interrupt_handled() noexcept;

// Opens a file for writing in binary mode, created or truncated; nullptr with errno set when
// it cannot.
std::FILE* open_for_writing(const std::filesystem::path& path);

// What a report path leads to, its links followed: nothing, a regular file, a directory, or
// something that is written in place and never replaced (a device such as /dev/null or NUL,
// a FIFO, a socket, a console). `error` is set when it cannot be told.
enum class ReportPathKind { missing, regular, directory, in_place };
ReportPathKind report_path_kind(const std::filesystem::path& path, std::error_code& error);

// Renames `from` over `to` in one step, replacing a file already at `to`.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The machine's name, "" when it cannot be read.
std::string host_name();

// "linux", "windows", ...: the platform the suite was built for.
std::string_view platform_name();

} // namespace hook_chain::harness
