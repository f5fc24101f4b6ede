// Windows process layer: CreateProcessW with all three streams on anonymous pipes, the child's
// ends passed in an explicit handle list, the child started suspended and put in a job object
// of its own before it runs, one thread per output pipe draining it while the calling thread
// writes the input, and a wait without a time limit.
#include "process/command_line.hpp"
#include "process/hold_notice.hpp"
#include "process/output_bound.hpp"
#include "process/process.hpp"
#include "process/watch.hpp"
#include "text/windows_status.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include <windows.h>

namespace hook_chain::process {
namespace {

[[noreturn]] void fail(Stage stage, DWORD error, std::string operation) {
    throw ProcessError(stage, std::error_code(static_cast<int>(error), std::system_category()),
                       std::move(operation));
}

[[noreturn]] void fail_last(Stage stage, std::string operation) {
    fail(stage, GetLastError(), std::move(operation));
}

// One owned kernel handle.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void reset() noexcept {
        if (valid()) {
            CloseHandle(handle_);
        }
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// The process's environment block as GetEnvironmentStringsW hands it out.
class EnvironmentStrings {
public:
    EnvironmentStrings() : block_(GetEnvironmentStringsW()) {
        if (block_ == nullptr) {
            fail_last(Stage::start, "GetEnvironmentStringsW");
        }
    }
    EnvironmentStrings(const EnvironmentStrings&) = delete;
    EnvironmentStrings& operator=(const EnvironmentStrings&) = delete;
    ~EnvironmentStrings() { FreeEnvironmentStringsW(block_); }

    const wchar_t* get() const noexcept { return block_; }

private:
    wchar_t* block_;
};

// An initialized PROC_THREAD_ATTRIBUTE_LIST with room for one attribute.
class AttributeList {
public:
    AttributeList() {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0) {
            fail_last(Stage::start, "InitializeProcThreadAttributeList");
        }
        storage_.resize(size);
        if (!InitializeProcThreadAttributeList(get(), 1, 0, &size)) {
            fail_last(Stage::start, "InitializeProcThreadAttributeList");
        }
        initialized_ = true;
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        if (initialized_) {
            DeleteProcThreadAttributeList(get());
        }
    }

    LPPROC_THREAD_ATTRIBUTE_LIST get() noexcept {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

private:
    std::vector<std::byte> storage_;
    bool initialized_ = false;
};

std::wstring widen(std::string_view text, const char* what) {
    if (text.empty()) {
        return {};
    }
    if (text.find('\0') != std::string_view::npos) {
        fail(Stage::start, ERROR_INVALID_PARAMETER, what);
    }
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        fail_last(Stage::start, "MultiByteToWideChar");
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                            static_cast<int>(text.size()), wide.data(), size) != size) {
        fail_last(Stage::start, "MultiByteToWideChar");
    }
    return wide;
}

// The program name always in quotes; it is parsed without escapes, and a file name holds no
// quote.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
    if (program.find(L'"') != std::wstring::npos) {
        fail(Stage::start, ERROR_INVALID_NAME, "CreateProcessW");
    }
    std::wstring line = L"\"" + program + L"\"";
    for (const auto& arg : args) {
        line += L' ';
        line += widen(quote_windows_argument(arg), "command argument");
    }
    return line;
}

// The name of an environment entry: what comes before the first '=' after its first character,
// so that entries such as "=C:=C:\dir" keep their leading '='.
std::wstring_view entry_name(std::wstring_view entry) {
    const std::size_t equals = entry.find(L'=', 1);
    return equals == std::wstring_view::npos ? entry : entry.substr(0, equals);
}

int compare_names(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE);
}

// The child's environment block: the inherited entries with every overridden name removed
// (names compare without regard to case), the overrides, all sorted by name as Windows keeps
// them, each entry ended by a NUL and the block by one more.
std::wstring environment_block(const std::vector<EnvVar>& overrides) {
    std::vector<std::wstring> entries;
    {
        EnvironmentStrings inherited;
        for (const wchar_t* entry = inherited.get(); *entry != L'\0';) {
            std::wstring_view text(entry);
            entries.emplace_back(text);
            entry += text.size() + 1;
        }
    }
    for (const auto& var : overrides) {
        std::wstring name = widen(var.name, "environment variable name");
        if (name.empty() || name.find(L'=', 1) != std::wstring::npos) {
            fail(Stage::start, ERROR_INVALID_PARAMETER, "environment variable name");
        }
        std::erase_if(entries, [&](const std::wstring& entry) {
            return compare_names(entry_name(entry), name) == CSTR_EQUAL;
        });
        entries.push_back(name + L"=" + widen(var.value, "environment variable value"));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::wstring& a, const std::wstring& b) {
                         return compare_names(entry_name(a), entry_name(b)) == CSTR_LESS_THAN;
                     });
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block += L'\0';
    }
    if (entries.empty()) {
        block += L'\0';
    }
    block += L'\0';
    return block;
}

struct Pipe {
    Handle read;
    Handle write;
};

// Neither end is inheritable when made; the caller marks the child's end alone.
Pipe make_pipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, 64 * 1024)) {
        fail_last(Stage::start, "CreatePipe");
    }
    return Pipe{Handle(read), Handle(write)};
}

void make_inheritable(const Handle& handle) {
    if (!SetHandleInformation(handle.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        fail_last(Stage::start, "SetHandleInformation");
    }
}

// Reads one pipe to its end on a thread of its own: a Win32 thread, whose handle is both what
// a wait can name and what CancelSynchronousIo needs to cut a blocked read short.
class Drain {
public:
    Drain(HANDLE pipe, KeptOutput sink, OutputHold* hold = nullptr)
        : pipe_(pipe), sink_(sink), hold_(hold) {}
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;
    // On the way out of a failed run the child's job has been ended; whatever still holds the
    // pipe is not waited for beyond the grace.
    ~Drain() {
        if (thread_.valid() &&
            WaitForSingleObject(thread_.get(), ended_output_grace_ms) != WAIT_OBJECT_0) {
            cut_off();
        }
    }

    void start() {
        thread_ = Handle(CreateThread(nullptr, 0, &Drain::entry, this, 0, nullptr));
        if (!thread_.valid()) {
            fail_last(Stage::wait, "CreateThread");
        }
    }

    // Signalled once the drain has reached end of file, failed or been cut off.
    HANDLE finished() const noexcept { return thread_.get(); }

    // Stops reading: the read under way, and any that would follow, end now as at end of file.
    void cut_off() noexcept {
        abandoned_ = true;
        // A cancel that comes before the thread blocks in ReadFile misses it; the flag stops
        // the next read, and the cancel is repeated until the thread has ended.
        while (WaitForSingleObject(thread_.get(), 0) == WAIT_TIMEOUT) {
            CancelSynchronousIo(thread_.get());
            WaitForSingleObject(thread_.get(), 10);
        }
    }

    // Whether it was started: a standard output that is not collected has no drain.
    bool started() const noexcept { return thread_.valid(); }

    // Waits for the drain to end, if it was started; throws if reading failed before end of
    // file.
    void finish() {
        if (!started()) {
            return;
        }
        if (WaitForSingleObject(thread_.get(), INFINITE) == WAIT_FAILED) {
            fail_last(Stage::wait, "WaitForSingleObject");
        }
        thread_.reset();
        if (error_ != ERROR_SUCCESS) {
            fail(Stage::wait, error_, "ReadFile");
        }
    }

private:
    static DWORD WINAPI entry(void* self) {
        static_cast<Drain*>(self)->run();
        return 0;
    }

    // A held output: its first byte, then nothing until the hold is released (or the drain
    // is cut off). Whether to read on.
    bool hold_after_first_byte(char* buffer) noexcept {
        DWORD got = 0;
        const bool read = ReadFile(pipe_, buffer, 1, &got, nullptr) != 0;
        const DWORD error = read ? ERROR_SUCCESS : GetLastError();
        if (read && got > 0) {
            sink_.bytes.append(buffer, sink_.take(got));
        }
        hold_->note_output();
        if (!read) {
            const bool ended =
                error == ERROR_BROKEN_PIPE || (error == ERROR_OPERATION_ABORTED && abandoned_);
            error_ = ended ? ERROR_SUCCESS : error;
            return false;
        }
        // A wait that cut_off cannot cancel: it looks at the flag between short waits.
        while (!abandoned_ &&
               WaitForSingleObject(reinterpret_cast<HANDLE>(hold_->signal()), 10) == WAIT_TIMEOUT) {
        }
        return true;
    }

    void run() noexcept {
        char buffer[64 * 1024];
        if (hold_ != nullptr && !hold_after_first_byte(buffer)) {
            return;
        }
        while (!abandoned_) {
            DWORD got = 0;
            if (!ReadFile(pipe_, buffer, sizeof buffer, &got, nullptr)) {
                const DWORD error = GetLastError();
                // Every writer has closed its end (end of file), or the read was cut off.
                const bool ended =
                    error == ERROR_BROKEN_PIPE || (error == ERROR_OPERATION_ABORTED && abandoned_);
                error_ = ended ? ERROR_SUCCESS : error;
                return;
            }
            try {
                const std::size_t kept = sink_.take(got);
                sink_.bytes.append(buffer, kept);
                sink_.leave_out(buffer + kept, got - kept);
            } catch (...) {
                error_ = ERROR_NOT_ENOUGH_MEMORY;
                return;
            }
        }
    }

    HANDLE pipe_;
    KeptOutput sink_;
    OutputHold* hold_;
    DWORD error_ = ERROR_SUCCESS;
    std::atomic<bool> abandoned_{false};
    Handle thread_;
};

// Waits until both drains have reached end of file. Once `ended` is signalled (the run was
// ended), it waits only for the grace, then cuts off the drains still reading: a process that
// holds the pipes outside the job must not keep an ended run waiting.
void await_drains(Drain& out, Drain& err, HANDLE ended) {
    std::vector<HANDLE> waiting;
    for (const Drain* drain : {&out, &err}) {
        if (drain->started()) {
            waiting.push_back(drain->finished());
        }
    }
    bool was_ended = false;
    ULONGLONG grace_end = 0;
    while (!waiting.empty()) {
        std::vector<HANDLE> handles = waiting;
        DWORD timeout = INFINITE;
        if (was_ended) {
            const ULONGLONG now = GetTickCount64();
            timeout = now >= grace_end ? 0 : static_cast<DWORD>(grace_end - now);
        } else {
            handles.push_back(ended);
        }
        const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                                    handles.data(), FALSE, timeout);
        if (result == WAIT_TIMEOUT) {
            out.cut_off();
            err.cut_off();
            return;
        }
        if (result < WAIT_OBJECT_0 || result >= WAIT_OBJECT_0 + handles.size()) {
            fail_last(Stage::wait, "WaitForMultipleObjects");
        }
        const HANDLE signalled = handles[result - WAIT_OBJECT_0];
        if (signalled == ended) {
            was_ended = true;
            grace_end = GetTickCount64() + ended_output_grace_ms;
        } else {
            std::erase(waiting, signalled);
        }
    }
}

// Writes all of the input, or as much as the child reads before closing its end.
void feed(Handle& pipe, std::string_view data) {
    while (!data.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
        DWORD written = 0;
        if (!WriteFile(pipe.get(), data.data(), chunk, &written, nullptr)) {
            const DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) {
                break;
            }
            fail(Stage::write, error, "WriteFile");
        }
        data.remove_prefix(written);
    }
    pipe.reset();
}

// The child and the job it runs in, which every process it starts joins. The job is closed
// last. It is not made to kill its processes when closed: as on POSIX, what a finished run
// leaves running runs on; only an explicit end() ends them.
struct Child {
    Handle job;
    Handle process;
    DWORD id = 0;
};

// Until dismissed, ends the child and what it started on the way out of a failed exchange, so
// that a drain still running, joined after this, sees its pipe end.
class EndOnFailure {
public:
    EndOnFailure(const Child& child, Handle& input) : child_(child), input_(input) {}
    EndOnFailure(const EndOnFailure&) = delete;
    EndOnFailure& operator=(const EndOnFailure&) = delete;
    ~EndOnFailure() {
        if (armed_) {
            input_.reset();
            TerminateJobObject(child_.job.get(), ERROR_PROCESS_ABORTED);
        }
    }
    void dismiss() noexcept { armed_ = false; }

private:
    const Child& child_;
    Handle& input_;
    bool armed_ = true;
};

// The child shares the caller's console when there is one. Without one, it gets none rather
// than a console of its own: no window opens on a desktop, and no console host process is
// started for each child (under Wine those pile up and slow every start).
DWORD console_flags() {
    DWORD process = 0;
    return GetConsoleProcessList(&process, 1) != 0 ? 0 : DETACHED_PROCESS;
}

// Wine's process creation fails now and then under load with ERROR_INTERNAL_ERROR, before
// anything of the child has run; a few more tries get it started. Windows itself never fails a
// start that way, and under it nothing is retried: every other error is the tool's to answer.
bool may_retry_start(DWORD error, int attempt) {
    static const bool under_wine =
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return under_wine && error == ERROR_INTERNAL_ERROR && attempt < 5;
}

Handle make_job() {
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) {
        fail_last(Stage::start, "CreateJobObjectW");
    }
    return job;
}

Child start(const Command& command, const Handle& input, const Handle& out, const Handle& err) {
    Child child{make_job(), {}, 0};
    const std::wstring program = widen(command.program, "program path");
    std::wstring line = command_line(program, command.args);
    std::wstring environment = environment_block(command.env);

    AttributeList attributes;
    HANDLE inherited[] = {input.get(), out.get(), err.get()};
    if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited, sizeof inherited, nullptr, nullptr)) {
        fail_last(Stage::start, "UpdateProcThreadAttribute");
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = out.get();
    startup.StartupInfo.hStdError = err.get();
    startup.lpAttributeList = attributes.get();

    // Suspended until it is in the job, so that nothing it starts can escape the job.
    PROCESS_INFORMATION info{};
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                        CREATE_SUSPENDED | console_flags();
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                           environment.data(), nullptr, &startup.StartupInfo, &info)) {
            break;
        }
        const DWORD error = GetLastError();
        if (!may_retry_start(error, attempt)) {
            fail(Stage::start, error, "CreateProcessW");
        }
        Sleep(static_cast<DWORD>(20 * attempt));
    }
    const Handle thread(info.hThread);
    child.process = Handle(info.hProcess);
    child.id = info.dwProcessId;
    if (!AssignProcessToJobObject(child.job.get(), child.process.get())) {
        const DWORD error = GetLastError();
        TerminateProcess(child.process.get(), ERROR_PROCESS_ABORTED);
        WaitForSingleObject(child.process.get(), INFINITE);
        fail(Stage::start, error, "AssignProcessToJobObject");
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const DWORD error = GetLastError();
        TerminateJobObject(child.job.get(), ERROR_PROCESS_ABORTED);
        WaitForSingleObject(child.process.get(), INFINITE);
        fail(Stage::start, error, "ResumeThread");
    }
    return child;
}

// Waits for the child to exit; its process handle, still open, keeps its id from reuse.
void wait_for_exit(const Handle& process) {
    if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) {
        fail_last(Stage::wait, "WaitForSingleObject");
    }
}

std::int32_t exit_code_of(const Handle& process) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) {
        fail_last(Stage::wait, "GetExitCodeProcess");
    }
    return static_cast<std::int32_t>(code);
}

// The NTSTATUS names of the codes a process ends with when it did not exit on its own: a
// crash, a failed start of the program's libraries, or being ended as by Ctrl+C.
std::string_view status_name(DWORD code) {
    static constexpr std::pair<DWORD, std::string_view> names[] = {
        {0x80000003U, "STATUS_BREAKPOINT"},
        {0xC0000005U, "STATUS_ACCESS_VIOLATION"},
        {0xC0000006U, "STATUS_IN_PAGE_ERROR"},
        {0xC0000017U, "STATUS_NO_MEMORY"},
        {0xC000001DU, "STATUS_ILLEGAL_INSTRUCTION"},
        {0xC000008EU, "STATUS_FLOAT_DIVIDE_BY_ZERO"},
        {0xC0000094U, "STATUS_INTEGER_DIVIDE_BY_ZERO"},
        {0xC0000096U, "STATUS_PRIVILEGED_INSTRUCTION"},
        {0xC00000FDU, "STATUS_STACK_OVERFLOW"},
        {0xC0000135U, "STATUS_DLL_NOT_FOUND"},
        {0xC0000139U, "STATUS_ENTRYPOINT_NOT_FOUND"},
        {0xC000013AU, "STATUS_CONTROL_C_EXIT"},
        {0xC0000142U, "STATUS_DLL_INIT_FAILED"},
        {0xC0000374U, "STATUS_HEAP_CORRUPTION"},
        {0xC0000409U, "STATUS_STACK_BUFFER_OVERRUN"},
        {0xC0000602U, "STATUS_FAIL_FAST_EXCEPTION"},
    };
    for (const auto& [value, name] : names) {
        if (value == code) {
            return name;
        }
    }
    return {};
}

} // namespace

// What the console's Ctrl+C leaves as the exit code.
void RunningProcess::end() const noexcept {
    TerminateJobObject(reinterpret_cast<HANDLE>(group_), status_control_c_exit);
    SetEvent(reinterpret_cast<HANDLE>(wake_));
}

OutputHold::OutputHold() {
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        fail_last(Stage::start, "CreateEventW");
    }
    signal_[0] = reinterpret_cast<std::uintptr_t>(event);
}

OutputHold::~OutputHold() {
    CloseHandle(reinterpret_cast<HANDLE>(signal_[0]));
}

void OutputHold::signal_release() noexcept {
    SetEvent(reinterpret_cast<HANDLE>(signal_[0]));
}

Outcome run_process(const Command& command, ChildObserver* observer) {
    const HoldNotice notice(command.output);
    Pipe input = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    switch (command.output.kind) {
    case StandardOutput::Kind::collected:
        break;
    case StandardOutput::Kind::reader_gone:
        out.read.reset();
        break;
    case StandardOutput::Kind::held:
        break;
    case StandardOutput::Kind::file:
        out.read.reset();
        out.write = Handle(CreateFileW(widen(command.output.path, "output path").c_str(),
                                       GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out.write.valid()) {
            fail_last(Stage::start, "CreateFileW " + command.output.path);
        }
        break;
    }
    make_inheritable(input.read);
    make_inheritable(out.write);
    make_inheritable(err.write);

    // Set by RunningProcess::end; it outlives the watch, so that end() always finds it.
    const Handle ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ended.valid()) {
        fail_last(Stage::start, "CreateEventW");
    }
    Child child = start(command, input.read, out.write, err.write);
    // The child holds its own copies now; ours would keep the outputs from ever ending.
    input.read.reset();
    out.write.reset();
    err.write.reset();

    Watch watch(observer,
                RunningProcess(child.id, reinterpret_cast<std::uintptr_t>(child.job.get()),
                               reinterpret_cast<std::uintptr_t>(ended.get())),
                [&child] { WaitForSingleObject(child.process.get(), INFINITE); });

    Outcome outcome;
    Drain out_drain(
        out.read.get(),
        {outcome.stdout_bytes, outcome.stdout_left_out, outcome.stdout_left_out_not_white_space},
        command.output.kind == StandardOutput::Kind::held ? command.output.hold : nullptr);
    Drain err_drain(err.read.get(), {outcome.stderr_bytes, outcome.stderr_left_out,
                                     outcome.stderr_left_out_not_white_space});
    {
        EndOnFailure guard(child, input.write);
        if (out.read.valid()) {
            out_drain.start();
        }
        err_drain.start();
        feed(input.write, command.input);
        await_drains(out_drain, err_drain, ended.get());
        out_drain.finish();
        err_drain.finish();
        guard.dismiss();
    }
    wait_for_exit(child.process);
    watch.release();
    outcome.exit_code = exit_code_of(child.process);
    outcome.ended_by = status_name(static_cast<DWORD>(outcome.exit_code));
    return outcome;
}

} // namespace hook_chain::process

namespace hook_chain {

std::string replay_command(const process::Command& command) {
    return powershell_replay_command(command);
}

} // namespace hook_chain
