// Running the suite that is fixed to fake_zav, and reading what it reports.
#pragma once

#include "process/process.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain::faults {

// The suite executable fixed to fake_zav (set by the build).
std::string fault_suite_path();

// A fresh private directory in the system's temporary directory, removed with everything in
// it when released. One owner: movable, not copyable.
class ScratchDirectory {
public:
    ScratchDirectory();
    ScratchDirectory(ScratchDirectory&& other) noexcept;
    ScratchDirectory& operator=(ScratchDirectory&&) = delete;
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory();

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// The variables that point every temporary directory of a process (TMPDIR on POSIX, TMP and
// TEMP on Windows) at `directory`.
std::vector<process::EnvVar> temp_directory_environment(const std::filesystem::path& directory);

// The integrity suite's cases, every one of which the suites fixed to the fake run.
inline constexpr std::size_t integrity_case_count = 13;

// The integrity suite executable fixed to fake_zav (set by the build).
std::string integrity_fault_suite_path();

// Starts a suite executable with the arguments and the variables set over the inherited
// environment, and waits for it.
process::Outcome run_suite(const std::string& suite, const std::vector<std::string>& args,
                           const std::vector<process::EnvVar>& env);

// run_suite for the fault suite.
process::Outcome run_fault_suite(const std::vector<std::string>& args,
                                 const std::vector<process::EnvVar>& env);

// A malformed JUnit report or run log.
class ReportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One <testcase> of a JUnit report.
struct JunitCase {
    std::string name;
    double seconds = 0;
    // The failure's text and its message attribute, both unescaped; absent when it passed.
    std::optional<std::string> failure;
    std::optional<std::string> failure_attribute;
};

// Replaces the entities the suite's JUnit writer uses: &amp; &lt; &gt; &quot; &#13; &#10; &#9;.
// Throws ReportError on any other.
std::string xml_unescape(std::string_view text);

// The test cases of a report, in their order.
std::vector<JunitCase> read_junit(std::string_view xml);

// One run of fake_zav as its run log (HOOK_CHAIN_FAKE_LOG) records it.
struct FakeRun {
    std::string subcommand;
    std::string home;
    bool fault_applied = false;
};

std::vector<FakeRun> read_fake_log(std::string_view log);

// The runs as one line: the subcommands in order, each followed by "!" when the run carried
// out its fault, e.g. "deliver hook-check!".
std::string runs_summary(const std::vector<FakeRun>& runs);

// The names of the entries of a directory, sorted, less the scratch file (tsan.rodata.PID) that
// ThreadSanitizer's runtime leaves in the temporary directory when a tool built with it is
// killed as it starts: the build's, not the suite's or the tool's.
std::vector<std::string> entries_of(const std::filesystem::path& directory);

std::string read_whole_file(const std::filesystem::path& path);

} // namespace hook_chain::faults
