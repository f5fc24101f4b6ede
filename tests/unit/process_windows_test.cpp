// Windows-only checks of run_process: exit codes as signed 32-bit values, environment names
// that differ only in case, quoting of the program path and arguments, runs on many threads
// that must not hold each other's pipes open, and ending a run with what it started through
// its job object. The child is win_probe, built next to this test's executable.
#include "process/process.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <windows.h>

namespace hook_chain::process {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path from_utf8(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::wstring wide(std::string_view text) {
    return from_utf8(text).wstring();
}

fs::path probe_path() {
    std::wstring buffer(32768, L'\0');
    const DWORD size =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(size);
    return fs::path(buffer).parent_path() / L"win_probe.exe";
}

// The NUL-ended entries that win_probe prints.
std::vector<std::string> entries(std::string_view bytes) {
    std::vector<std::string> result;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\0');
        result.emplace_back(bytes.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        bytes.remove_prefix(end + 1);
    }
    return result;
}

Outcome probe(std::vector<std::string> args, std::vector<EnvVar> env = {}) {
    return run_process(Command{utf8(probe_path()), std::move(args), std::move(env), {}});
}

bool same_name(std::string_view a, std::string_view b) {
    const std::wstring wa = wide(a);
    const std::wstring wb = wide(b);
    return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

std::string name_of(std::string_view entry) {
    return std::string(entry.substr(0, entry.find('=', 1)));
}

// Sets a variable of the test process for one test and puts the old state back.
class ScopedVariable {
public:
    ScopedVariable(std::wstring name, const wchar_t* value) : name_(std::move(name)) {
        std::wstring old(32768, L'\0');
        const DWORD size =
            GetEnvironmentVariableW(name_.c_str(), old.data(), static_cast<DWORD>(old.size()));
        if (size > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
            old.resize(size);
            old_ = old;
        }
        EXPECT_TRUE(SetEnvironmentVariableW(name_.c_str(), value));
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

TEST(ProcessWindows, ExitCodeIsTheDwordReadAsSigned) {
    const struct {
        const char* hex;
        std::int32_t expected;
        std::string_view ended_by; // the NTSTATUS name, for a known one
    } cases[] = {
        {"0", 0, ""},
        {"1", 1, ""},
        {"FF", 255, ""},
        {"100", 256, ""},
        {"C0000005", -1073741819, "STATUS_ACCESS_VIOLATION"},
        {"C00000FD", -1073741571, "STATUS_STACK_OVERFLOW"},
        {"C000013A", -1073741510, "STATUS_CONTROL_C_EXIT"},
        {"80000000", INT32_MIN, ""},
        {"FFFFFFFF", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const Outcome outcome = probe({"exit", c.hex});
        EXPECT_EQ(outcome.exit_code, c.expected);
        EXPECT_EQ(outcome.ended_by, c.ended_by);
        EXPECT_EQ(outcome.stdout_bytes, "");
    }
}

TEST(ProcessWindows, OverridesReplaceInheritedNamesWhateverTheirCase) {
    ScopedVariable home(L"Home", L"C:\\inherited-home");
    ScopedVariable session(L"zav_session_id", L"inherited-session");
    ScopedVariable kept(L"Hook_Chain_Kept", L"kept value");
    const std::vector<EnvVar> overrides = {
        {"HOME", "C:\\sandbox\\h\u00f6me"},
        {"ZAV_SESSION_ID", "s-1"},
        {"zav_override_twice", "first"},
        {"ZAV_OVERRIDE_TWICE", "second"},
    };
    const Outcome outcome = probe({"env"}, overrides);
    ASSERT_EQ(outcome.exit_code, 0);
    const std::vector<std::string> child = entries(outcome.stdout_bytes);

    const auto matching = [&](std::string_view name) {
        std::vector<std::string> found;
        for (const auto& entry : child) {
            if (same_name(name_of(entry), name)) {
                found.push_back(entry);
            }
        }
        return found;
    };
    EXPECT_EQ(matching("home"), std::vector<std::string>{"HOME=C:\\sandbox\\h\u00f6me"});
    EXPECT_EQ(matching("zav_session_id"), std::vector<std::string>{"ZAV_SESSION_ID=s-1"});
    EXPECT_EQ(matching("zav_override_twice"),
              std::vector<std::string>{"ZAV_OVERRIDE_TWICE=second"});
    EXPECT_EQ(matching("hook_chain_kept"), std::vector<std::string>{"Hook_Chain_Kept=kept value"});
}

TEST(ProcessWindows, BlockIsSortedByNameWithoutRegardToCase) {
    // Windows keeps an environment block sorted so. (Wine appends variables of its own when a
    // process starts, so only the order of these three is looked at.)
    const Outcome outcome =
        probe({"env"},
              {{"HOOK_CHAIN_SORT_B", "2"}, {"Hook_Chain_Sort_C", "3"}, {"hook_chain_sort_a", "1"}});
    ASSERT_EQ(outcome.exit_code, 0);
    std::vector<std::string> ours;
    for (const auto& entry : entries(outcome.stdout_bytes)) {
        if (same_name(name_of(entry).substr(0, 16), "hook_chain_sort_")) {
            ours.push_back(entry);
        }
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"hook_chain_sort_a=1", "HOOK_CHAIN_SORT_B=2",
                                              "Hook_Chain_Sort_C=3"}));
}

TEST(ProcessWindows, EntriesOfDriveCurrentDirectoriesAreKept) {
    // cmd.exe keeps the current directory of each drive as a variable named "=X:".
    ScopedVariable drive(L"=Q:", L"Q:\\some dir");
    const Outcome outcome = probe({"env"}, {{"HOOK_CHAIN_PROBE", "1"}});
    ASSERT_EQ(outcome.exit_code, 0);
    const std::vector<std::string> child = entries(outcome.stdout_bytes);
    EXPECT_EQ(std::count(child.begin(), child.end(), "=Q:=Q:\\some dir"), 1);
    EXPECT_EQ(std::count(child.begin(), child.end(), "HOOK_CHAIN_PROBE=1"), 1);
}

TEST(ProcessWindows, ArgumentsArriveIntact) {
    const std::vector<std::string> ascii = {
        "plain",
        "",
        "two words",
        " leading and trailing ",
        "tab\there",
        "quote\"inside",
        "\"quoted\"",
        "\"",
        "trailing\\",
        "trailing two\\\\",
        "C:\\dir with space\\",
        "back\\\"slash quote",
        "back\\\\\"two",
        "\\\\server\\share\\path",
        "a\\b\\c",
        "\\",
        "new\nline",
        "%PATH% ^& | < >",
    };
    std::vector<std::string> all = ascii;
    all.push_back("unicode \u00fc\u00f1\u00ee \u20ac \U0001F600");

    std::vector<std::string> args = {"args"};
    args.insert(args.end(), all.begin(), all.end());
    const Outcome split = probe(args);
    ASSERT_EQ(split.exit_code, 0);
    EXPECT_EQ(entries(split.stdout_bytes), all);

    // The C runtime's own parser, which the tool's main sees, agrees (its argv is in the ANSI
    // code page, so only ASCII is compared).
    std::vector<std::string> crt_args = {"crt-args"};
    crt_args.insert(crt_args.end(), ascii.begin(), ascii.end());
    const Outcome crt = probe(crt_args);
    ASSERT_EQ(crt.exit_code, 0);
    EXPECT_EQ(entries(crt.stdout_bytes), ascii);
}

TEST(ProcessWindows, ProgramPathMayHoldSpacesAndNonAsciiLetters) {
    const fs::path folder =
        fs::temp_directory_path() /
        from_utf8("hook_chain dir with space \u00e9 " + std::to_string(GetCurrentProcessId()));
    fs::create_directories(folder);
    const fs::path copy = folder / L"win probe.exe";
    fs::copy_file(probe_path(), copy, fs::copy_options::overwrite_existing);

    const Outcome outcome = run_process(Command{utf8(copy), {"args", "one", "two three"}, {}, {}});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(entries(outcome.stdout_bytes), (std::vector<std::string>{"one", "two three"}));

    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

TEST(ProcessWindows, LargeStreamsBothWaysDoNotDeadlock) {
    // The child fills both output pipes before it reads any input: the input must be written
    // while both outputs drain. The bytes include CR, LF and NUL, which must pass untranslated.
    constexpr std::size_t flood = 4 * 1024 * 1024 + 3;
    std::string input;
    for (std::size_t i = 0; input.size() < 3 * 1024 * 1024; ++i) {
        input += "line " + std::to_string(i) + "\r\n\n";
        input += '\0';
    }
    const Outcome outcome = run_process(
        Command{utf8(probe_path()), {"flood-then-echo", std::to_string(flood)}, {}, input});
    EXPECT_EQ(outcome.exit_code, 0);
    ASSERT_EQ(outcome.stdout_bytes.size(), flood + input.size());
    EXPECT_TRUE(outcome.stdout_bytes == std::string(flood, 'o') + input);
    ASSERT_EQ(outcome.stderr_bytes.size(), flood);
    EXPECT_TRUE(outcome.stderr_bytes == std::string(flood, 'e'));
}

TEST(ProcessWindows, InputTheChildNeverReadsIsDropped) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{8 * 1024 * 1024}}) {
        SCOPED_TRACE(size);
        const Outcome outcome =
            run_process(Command{utf8(probe_path()), {"exit", "7"}, {}, std::string(size, 'x')});
        EXPECT_EQ(outcome.exit_code, 7);
    }
}

TEST(ProcessWindows, StartFailuresCarryTheSystemError) {
    const fs::path missing = fs::temp_directory_path() / L"hook_chain no such program.exe";
    const struct {
        const char* name;
        Command command;
        DWORD error;
    } cases[] = {
        {"missing program", Command{utf8(missing), {}, {}, {}}, ERROR_FILE_NOT_FOUND},
        {"argument not UTF-8", Command{utf8(probe_path()), {"args", "\xff\xfe"}, {}, {}},
         ERROR_NO_UNICODE_TRANSLATION},
        {"name with '='", Command{utf8(probe_path()), {"env"}, {{"A=B", "c"}}, {}},
         ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            run_process(c.command);
            ADD_FAILURE() << "no ProcessError";
        } catch (const ProcessError& error) {
            EXPECT_EQ(error.stage(), Stage::start);
            EXPECT_EQ(error.code(),
                      std::error_code(static_cast<int>(c.error), std::system_category()));
            EXPECT_FALSE(error.description().empty());
        }
    }
}

TEST(ProcessWindows, ConcurrentRunsDoNotWaitForEachOthersChildren) {
    // Sleepers, started among the quick runs, wait until this test releases them after every
    // quick run has ended. A quick run whose pipe ends leaked into a sleeper would see end of
    // file only once that sleeper gave up waiting, which it reports as "timeout". No deadline
    // is set on the quick runs themselves: however slowly a loaded machine starts them, only
    // a leak keeps them from ending before the sleepers give up.
    const std::wstring name = L"hook_chain-release-" + std::to_wstring(GetCurrentProcessId());
    const std::unique_ptr<void, decltype(&CloseHandle)> release(
        CreateEventW(nullptr, TRUE, FALSE, name.c_str()), &CloseHandle);
    ASSERT_NE(release.get(), nullptr);
    const std::string event_name = utf8(fs::path(name));
    constexpr int sleepers = 8;
    constexpr int quick_threads = 8;
    constexpr int quick_runs = 10;
    std::atomic<int> quick_done{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < sleepers; ++s) {
        threads.emplace_back([&, s] {
            Sleep(static_cast<DWORD>(s * 20));
            try {
                const Outcome outcome = probe({"wait-event", event_name, "120000"});
                failures += outcome.exit_code != 0 || outcome.stdout_bytes != "released";
            } catch (const ProcessError&) {
                ++failures;
            }
        });
    }
    for (int t = 0; t < quick_threads; ++t) {
        threads.emplace_back([&, t] {
            for (int run = 0; run < quick_runs; ++run) {
                const std::string token = std::to_string(t) + "-" + std::to_string(run);
                try {
                    const Outcome outcome = probe({"sleep", "0", token});
                    failures += outcome.exit_code != 0 || outcome.stdout_bytes != token;
                } catch (const ProcessError&) {
                    ++failures;
                }
                ++quick_done;
            }
        });
    }
    while (quick_done < quick_threads * quick_runs) {
        Sleep(10);
    }
    SetEvent(release.get());
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// Whether the child has exited while something still holds it open, so that its id is not
// taken by another.
bool exited_but_held(DWORD id) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr) {
        return false;
    }
    DWORD code = 0;
    const bool exited = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    CloseHandle(process);
    return exited;
}

// Waits generously for the process to end; returns whether it did. One that did not is
// ended, so that a failed test leaves nothing behind.
bool ends(DWORD id) {
    const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
    if (process == nullptr) {
        return GetLastError() == ERROR_INVALID_PARAMETER; // no such process
    }
    const bool ended = WaitForSingleObject(process, 30000) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(process, 1);
    }
    CloseHandle(process);
    return ended;
}

struct Tree {
    DWORD child = 0;
    DWORD grandchild = 0;
};

// The two process ids the probe's tree mode writes, once the file is there (or nothing after
// a generous wait).
std::optional<Tree> wait_for_tree(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(file);
        Tree tree;
        if (in >> tree.child >> tree.grandchild) {
            return tree;
        }
        Sleep(10);
    }
    return std::nullopt;
}

// Holds the child of a run for another thread to end, as the harness does, and records what
// it saw of the child when the run let it go.
class EndingObserver final : public ChildObserver {
public:
    void child_started(const RunningProcess& child) override {
        {
            std::lock_guard lock(mutex_);
            child_ = child;
            started_id_ = child.id();
        }
        started_.notify_all();
    }
    void child_done() noexcept override {
        std::lock_guard lock(mutex_);
        ++done_calls_;
        held_when_done_ = exited_but_held(static_cast<DWORD>(child_->id()));
        child_.reset();
    }
    // Waits generously until the run has handed over its child: the child runs (and can have
    // written the probe's tree) before the run does so.
    void wait_started() {
        std::unique_lock lock(mutex_);
        started_.wait_for(lock, std::chrono::seconds(60), [&] { return started_id_.has_value(); });
    }
    // Ends the child if the run still lets it; returns whether it did.
    bool end() {
        std::lock_guard lock(mutex_);
        if (child_) {
            child_->end();
        }
        return child_.has_value();
    }
    std::optional<std::uint64_t> started_id() const {
        std::lock_guard lock(mutex_);
        return started_id_;
    }
    int done_calls() const {
        std::lock_guard lock(mutex_);
        return done_calls_;
    }
    bool held_when_done() const {
        std::lock_guard lock(mutex_);
        return held_when_done_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable started_;
    std::optional<RunningProcess> child_;
    std::optional<std::uint64_t> started_id_;
    int done_calls_ = 0;
    bool held_when_done_ = false;
};

TEST(ProcessWindows, TheObserverLetsGoOfTheChildAfterItExitedAndBeforeItIsReleased) {
    EndingObserver observer;
    const Outcome outcome =
        run_process(Command{utf8(probe_path()), {"exit", "3"}, {}, {}}, &observer);
    EXPECT_EQ(outcome.exit_code, 3);
    EXPECT_TRUE(observer.started_id().has_value());
    EXPECT_EQ(observer.done_calls(), 1);
    EXPECT_TRUE(observer.held_when_done());
    EXPECT_FALSE(observer.end()) << "the child could still be ended after the run";
}

TEST(ProcessWindows, EndingARunEndsTheChildAndTheProcessesItStarted) {
    const fs::path folder =
        fs::temp_directory_path() / ("hook_chain-tree-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(folder);
    const fs::path file = folder / "tree";
    EndingObserver observer;
    std::optional<Tree> tree;
    bool ended = false;
    std::thread ender([&] {
        tree = wait_for_tree(file);
        observer.wait_started();
        ended = observer.end(); // also when the tree never came, so that the run ends
    });
    const Outcome outcome =
        run_process(Command{utf8(probe_path()), {"tree", utf8(file), "120000"}, {}, {}}, &observer);
    ender.join();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    ASSERT_TRUE(tree.has_value()) << "the probe wrote no process ids";
    EXPECT_TRUE(ended);
    EXPECT_EQ(outcome.exit_code, -1073741510); // 0xC000013A, as a console's Ctrl+C leaves
    EXPECT_EQ(observer.started_id(), std::uint64_t{tree->child});
    EXPECT_TRUE(observer.held_when_done());
    EXPECT_TRUE(ends(tree->grandchild)) << "grandchild " << tree->grandchild << " still runs";
}

} // namespace
} // namespace hook_chain::process
