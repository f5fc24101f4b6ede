/*
 * Starts suite executables as child processes and turns what they produce, a JUnit report and a
 * run log, into values a test can compare. run_fault_suite goes through run_suite, which hands
 * back the process's outcome. read_junit and read_fake_log work on text already in memory: they
 * scan for fixed markers in order, share no state, and throw ReportError where a marker they need
 * is missing. ScratchDirectory owns a directory on disk, temp_directory_environment can point a
 * child's temporary files into it, and entries_of lists what is there.
 */
#include "suite_runs/suite_runs.hpp"

#include "fixtures/platform.hpp"
#include "fixtures/sandbox_home.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace hook_chain::faults {
namespace fs = std::filesystem;

std::string fault_suite_path() {
    return HOOK_CHAIN_FAULT_SUITE;
}

std::string integrity_fault_suite_path() {
    return HOOK_CHAIN_INTEGRITY_FAULT_SUITE;
}

ScratchDirectory::ScratchDirectory() : path_(platform::make_private_temp_directory()) {}

// Leaves the source's path empty, which its destructor takes as owning nothing. A plain move of
// the path would not promise that, and both objects could then remove the same directory.
ScratchDirectory::ScratchDirectory(ScratchDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

ScratchDirectory::~ScratchDirectory() {
    if (!path_.empty()) {
        remove_tree(path_);
    }
}

std::vector<process::EnvVar> temp_directory_environment(const fs::path& directory) {
    const std::string path = directory.string();
    return {{"TMPDIR", path}, {"TMP", path}, {"TEMP", path}};
}

process::Outcome run_suite(const std::string& suite, const std::vector<std::string>& args,
                           const std::vector<process::EnvVar>& env) {
    // Only ProcessError is translated; any other exception passes through unchanged.
    try {
        return process::run_process({suite, args, env, {}});
    } catch (const process::ProcessError& error) {
        // Shown by the test framework, which knows only std::exception.
        throw std::runtime_error("running " + suite + ": " + error.operation() + ": " +
                                 error.description() + " (code " +
                                 std::to_string(error.code().value()) + ")");
    }
}

process::Outcome run_fault_suite(const std::vector<std::string>& args,
                                 const std::vector<process::EnvVar>& env) {
    return run_suite(fault_suite_path(), args, env);
}

// Decodes in a single pass and never looks again at what it has written, so "&amp;lt;" becomes the
// text "&lt;" and not "<".
std::string xml_unescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'},  {"&lt;", '<'},   {"&gt;", '>'},  {"&quot;", '"'},
        {"&#13;", '\r'}, {"&#10;", '\n'}, {"&#9;", '\t'},
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '&') {
            out += text[at++];
            continue;
        }
        // Hexadecimal references are computed rather than looked up: for "&#x41;" the digits start
        // 3 characters in, parse to 0x41 and append "A". Decimal ones such as "&#13;" lack the "x"
        // and fall through to the table.
        if (text.substr(at).starts_with("&#x")) {
            const std::size_t end = std::min(text.find(';', at), text.size());
            std::uint32_t point = 0;
            const auto [stop, error] =
                std::from_chars(text.data() + at + 3, text.data() + end, point, 16);
            // Refuses a reference with no ";", with no digits or too many for 32 bits, with a
            // stray character before the ";" (as in "&#x4G;"), or beyond the last Unicode code
            // point.
            if (end == text.size() || error != std::errc() || stop != text.data() + end ||
                point > 0x10FFFF) {
                throw ReportError("bad character reference in the JUnit report at: " +
                                  std::string(text.substr(at, 12)));
            }
            hook_chain::append_utf8(out, point);
            at = end + 1;
            continue;
        }
        // No entity in the table is a prefix of another, so at most one can match and their order
        // is free.
        const auto known =
            std::find_if(std::begin(entities), std::end(entities), [&](const auto& entity) {
                return text.substr(at).starts_with(entity.first);
            });
        if (known == std::end(entities)) {
            throw ReportError("unexpected entity in the JUnit report at: " +
                              std::string(text.substr(at, 12)));
        }
        out += known->second;
        at += known->first.size();
    }
    return out;
}

namespace {

// The value of attribute `name` in the start tag `tag`, unescaped.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
    // The leading space keeps a search for "name" from matching inside "classname=".
    const std::string key = " " + std::string(name) + "=\"";
    const std::size_t start = tag.find(key);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t value = start + key.size();
    // The closing quote is sought in the still escaped text, where a quote within the value reads
    // "&quot;" and cannot end it early. Unescaping has to come after the cut.
    const std::size_t end = tag.find('"', value);
    if (end == std::string_view::npos) {
        throw ReportError("unterminated attribute " + std::string(name));
    }
    return xml_unescape(tag.substr(value, end - value));
}

// The position returned counts from the start of the view passed in, so positions found in a
// case's body must not be used on the whole report.
std::size_t find_or_throw(std::string_view xml, std::string_view what, std::size_t from) {
    const std::size_t at = xml.find(what, from);
    if (at == std::string_view::npos) {
        throw ReportError("the JUnit report lacks " + std::string(what));
    }
    return at;
}

} // namespace

std::vector<JunitCase> read_junit(std::string_view xml) {
    std::vector<JunitCase> cases;
    // There is no step in the loop header's search itself: the body must move `at` past the start
    // tag on both of its paths, or the same case would be found again.
    for (std::size_t at = xml.find("<testcase "); at != std::string_view::npos;
         at = xml.find("<testcase ", at)) {
        // Attribute values are escaped, so the first '>' ends the start tag.
        const std::size_t tag_end = find_or_throw(xml, ">", at);
        const std::string_view tag = xml.substr(at, tag_end - at);
        JunitCase result;
        result.name = attribute(tag, "name").value_or("");
        const std::string time = attribute(tag, "time").value_or("");
        // The classic locale makes "0.25" parse with a point whatever the global locale is. A
        // missing or unreadable time leaves the seconds at 0.
        std::istringstream seconds(time);
        seconds.imbue(std::locale::classic());
        seconds >> result.seconds;
        at = tag_end + 1;
        // The tag was cut before its ">", so a self-closing element ends in "/" here. It has no
        // body, and searching for "</testcase>" would run into a later case.
        if (tag.ends_with("/")) {
            cases.push_back(std::move(result));
            continue;
        }
        const std::size_t close = find_or_throw(xml, "</testcase>", at);
        const std::string_view body = xml.substr(at, close - at);
        // Searching the body alone keeps a later case's failure from being credited to this one.
        // Only the first failure element is read.
        if (const std::size_t failure = body.find("<failure"); failure != std::string_view::npos) {
            const std::size_t open_end = find_or_throw(body, ">", failure);
            const std::size_t text_end = find_or_throw(body, "</failure>", open_end);
            // Stays absent when the element has no message attribute, which differs from a message
            // that is present but empty.
            result.failure_attribute =
                attribute(body.substr(failure, open_end - failure), "message");
            result.failure = xml_unescape(body.substr(open_end + 1, text_end - open_end - 1));
        }
        at = close;
        cases.push_back(std::move(result));
    }
    return cases;
}

// Each run is a line of subcommand, tab and home; a line "!" belongs to the run before it.
// "deliver", tab, "/h", line feed, "!", line feed gives one run with its fault applied. An empty
// log gives no runs.
std::vector<FakeRun> read_fake_log(std::string_view log) {
    std::vector<FakeRun> runs;
    while (!log.empty()) {
        const std::size_t end = log.find('\n');
        // Every line must be ended, so a log cut off in the middle of a line is refused instead of
        // yielding a shortened home.
        if (end == std::string_view::npos) {
            throw ReportError("the fake's run log ends without a line end");
        }
        const std::string_view line = log.substr(0, end);
        log.remove_prefix(end + 1);
        if (line == "!") {
            if (runs.empty()) {
                throw ReportError("the fake's run log marks a fault before any run");
            }
            runs.back().fault_applied = true;
            continue;
        }
        // Splits at the first tab, so any further tab stays in the home.
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) {
            throw ReportError("malformed line in the fake's run log: " + std::string(line));
        }
        runs.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
    }
    return runs;
}

std::string runs_summary(const std::vector<FakeRun>& runs) {
    std::string summary;
    for (const auto& run : runs) {
        summary += summary.empty() ? "" : " ";
        summary += run.subcommand;
        summary += run.fault_applied ? "!" : "";
    }
    return summary;
}

std::vector<std::string> entries_of(const fs::path& directory) {
    std::vector<std::string> names;
    // This overload throws std::filesystem::filesystem_error, not ReportError, when the directory
    // cannot be opened. Subdirectories are listed by name but not entered.
    for (const auto& entry : fs::directory_iterator(directory)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with("tsan.rodata.")) {
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_whole_file(const fs::path& path) {
    // Binary mode keeps line ends as they are stored, on Windows too.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw ReportError("cannot open " + path.string());
    }
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

} // namespace hook_chain::faults
