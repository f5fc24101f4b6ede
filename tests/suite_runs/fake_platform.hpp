// What fake_zav needs from the operating system beyond the standard library. One file per
// platform implements it (fake_platform_posix.cpp, fake_platform_windows.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace fake_zav::platform {

// Puts the three standard streams in binary mode, so that what the fake writes reaches the
// pipe byte for byte.
void set_binary_stdio();

// Makes a write to a pipe whose reader has gone fail with an error instead of ending the
// process (SIGPIPE ignored); Windows reports such a write as an error anyway.
void ignore_broken_pipe();

// The descriptors above 0, 1 and 2 that the process holds at start, as text ("3 7"), or an
// empty text when there are none or the platform cannot tell.
std::string inherited_descriptors();

// Ends the process at once the way an outside kill would (a signal on POSIX).
[[noreturn]] void kill_self();
// Ends the process as an invalid memory access does: SIGSEGV; STATUS_ACCESS_VIOLATION.
[[noreturn]] void crash();

// Gives up standard input unread: the pipe's read end is closed, nothing is read from it.
void close_stdin_unread();

// Where a pipe holder runs: in this process's group (so that ending the run ends it), or
// escaped from it, as a daemon started with `setsid ... &` is: in a session of its own on
// POSIX. On Windows it asks to break away from the job; a job that does not allow that (the
// suite's do not) keeps it, since no process can leave such a job.
enum class Holder { in_group, escaped };

// Leaves a background process behind that keeps this process's standard output and error
// open, sleeps for `hold`, then creates `marker` (unless empty) as an empty file and ends.
// Returns at once, with the holder's process id (0 when it could not be started). `self` is
// this program's own path (argv[0]), for platforms that start the holder anew.
std::uint64_t start_pipe_holder(const std::filesystem::path& self, std::chrono::milliseconds hold,
                                const std::filesystem::path& marker, Holder where);

// Holds an exclusive lock on the file at `path` (created when missing) until destroyed, waiting
// for it as long as another process holds it. The system drops the lock when the holder ends,
// killed or not, so that a run killed while holding it stops nobody. Throws
// std::runtime_error when the file cannot be opened or locked.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    std::intptr_t handle_; // the descriptor, or the HANDLE
};

// Appends `text` to the file at `path` (created when missing) in one write that lands whole at
// the file's end even while other processes append to it: O_APPEND on POSIX; on Windows a
// write to the end under a lock of the whole file, since neither the C library's append mode
// (a seek to the end, then a write) nor an append-only handle under Wine keeps two runs at once
// from overwriting each other's line. Throws std::runtime_error when the file cannot be opened,
// locked or written.
void append_whole(const std::filesystem::path& path, std::string_view text);

// This process's id.
std::uint64_t current_process_id();

// How much longer than natively a process start may take here, for the pauses that a start
// must not outlast: none on POSIX; on Windows, where a start under Wine takes hundreds of
// milliseconds and on a loaded machine far more, 600 ms.
std::chrono::milliseconds slow_start_allowance();

} // namespace fake_zav::platform

namespace fake_zav {

// The holder's own work, run in the background process: sleep for the hold, or until the file
// that HOOK_CHAIN_FAKE_RELEASE names exists when it is set, then create the marker (unless
// empty).
void hold_pipes_then_mark(std::chrono::milliseconds hold, const std::filesystem::path& marker);

} // namespace fake_zav
