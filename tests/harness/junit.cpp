#include "harness/junit.hpp"

#include "harness/host.hpp"
#include "harness/round_tally.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

namespace hook_chain::harness {
namespace {

std::string seconds_text(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
    return buffer;
}

// Length of the UTF-8 sequence that starts with `lead` (the text is valid UTF-8).
std::size_t sequence_length(unsigned char lead) {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The code point of one whole, valid UTF-8 sequence.
char32_t code_point(std::string_view sequence) {
    static constexpr unsigned char lead_bits[] = {0x7F, 0x1F, 0x0F, 0x07};
    char32_t point = static_cast<unsigned char>(sequence[0]) & lead_bits[sequence.size() - 1];
    for (const char continuation : sequence.substr(1)) {
        point = (point << 6) | (static_cast<unsigned char>(continuation) & 0x3F);
    }
    return point;
}

void append_reference(char32_t point, std::string& out) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "&#x%X;", static_cast<unsigned>(point));
    out += buffer;
}

// Appends the escaped form of valid UTF-8 text. Every character outside ASCII becomes a
// numeric character reference, so that the report's bytes are ASCII: a reader that guesses
// the file's encoding (xunit-viewer calls some UTF-8 files CP1252) reads it right whatever it
// guesses.
void escape_valid(std::string_view text, bool attribute, std::string& out) {
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = std::min(sequence_length(lead), text.size() - at);
        const std::string_view sequence = text.substr(at, length);
        at += length;
        switch (lead) {
        case '&':
            out += "&amp;";
            continue;
        case '<':
            out += "&lt;";
            continue;
        case '>':
            out += "&gt;";
            continue;
        case '"':
            out += "&quot;";
            continue;
        case '\r':
            out += "&#13;";
            continue;
        case '\n':
            out += attribute ? "&#10;" : "\n";
            continue;
        case '\t':
            out += attribute ? "&#9;" : "\t";
            continue;
        default:
            break;
        }
        // U+FFFE and U+FFFF (EF BF BE, EF BF BF) and C0 controls are not XML 1.0 characters.
        const bool non_character = sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF";
        if (lead < 0x20 || non_character) {
            append_reference(0xFFFD, out);
        } else if (lead >= 0x80) {
            append_reference(code_point(sequence), out);
        } else {
            out += sequence;
        }
    }
}

// Escapes `raw` piece by piece, each piece cut where a character or an invalid subpart
// begins, handing each escaped piece to `emit`: a large text never has a whole escaped copy.
template <typename Emit> void escape_pieces(std::string_view raw, bool attribute, Emit&& emit) {
    constexpr std::size_t piece = 64 * 1024;
    std::string out;
    for (std::size_t at = 0; at < raw.size();) {
        // Before a byte that is not a continuation, or after four continuation bytes, starts a
        // new character or invalid subpart.
        const std::size_t end = at + cut_at_utf8_boundary(raw.substr(at), piece).kept.size();
        const std::string_view part = raw.substr(at, end - at);
        out.clear();
        if (is_valid_utf8(part)) {
            escape_valid(part, attribute, out);
        } else {
            escape_valid(decode_utf8_lossy(part), attribute, out);
        }
        emit(std::string_view(out));
        at = end;
    }
}

// An ISO 8601 UTC time to the second, e.g. 2026-12-20T08:30:00Z.
std::string iso_utc(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const auto days = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date{days};
    const std::chrono::hh_mm_ss clock{seconds - days};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return buffer;
}

std::string_view failure_type(const CaseResult& result) {
    return result.kind.empty() ? std::string_view("assertion") : result.kind;
}

// Writes to a file through a buffer of its own, remembering the first error.
class ReportFile {
public:
    explicit ReportFile(const std::filesystem::path& path) {
        file_ = open_for_writing(path);
        if (file_ == nullptr) {
            error_ = errno;
        }
    }
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;
    ~ReportFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }

    bool opened() const noexcept { return file_ != nullptr; }

    void write(std::string_view text) {
        buffer_ += text;
        if (buffer_.size() >= 64 * 1024) {
            flush();
        }
    }
    void write_escaped(std::string_view raw, bool attribute) {
        escape_pieces(raw, attribute, [&](std::string_view piece) { write(piece); });
    }

    // Writes what is buffered and closes the file; returns 0 or the first error.
    int close() {
        flush();
        if (file_ != nullptr && std::fclose(file_) != 0 && error_ == 0) {
            error_ = errno;
        }
        file_ = nullptr;
        return error_;
    }

private:
    void flush() {
        if (file_ != nullptr && error_ == 0 && !buffer_.empty() &&
            std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
            error_ = errno;
        }
        buffer_.clear();
    }

    std::FILE* file_ = nullptr;
    std::string buffer_;
    int error_ = 0;
};

// The name of the report's suite and the class name of its cases: the suite, the platform
// and the tool's name, e.g. "hook_chain.linux.zav". Stable from run to run of one build, so
// that a CI's history follows each case, and different for another tool or platform, so that
// reports merged from several jobs keep their cases apart.
std::string report_suite_name(const RunInfo& info, std::string_view platform) {
    std::string name(info.suite_name);
    name += '.';
    name += platform;
    // The tool path's last component without its extension ("zav" of ".../zav.exe").
    std::string_view tool = info.tool_path;
    tool = tool.substr(std::min(tool.size(), tool.find_last_of("/\\") + 1));
    tool = tool.substr(0, tool.rfind('.') == 0 ? tool.size() : tool.rfind('.'));
    if (!tool.empty()) {
        name += '.';
        name += tool;
    }
    return name;
}

// A failed or cut-short case: its failure (or error) with the whole message, the line that
// failed and how to make the case's choices again, then what the case noted and the homes it kept
// as its system-out. Of a run of several rounds, the report holds each case once: its first
// failure, the message named by its round, the text after the count of the rounds it failed in.
void write_failure(ReportFile& file, const CaseResult& result, bool of_rounds) {
    const bool cut_short = result.verdict == Verdict::interrupted;
    const std::string_view element = cut_short ? "error" : "failure";
    const std::string round =
        of_rounds ? "round " + std::to_string(result.round) + ": " : std::string();
    file.write("      <" + std::string(element) + " type=\"" +
               std::string(cut_short ? "interrupted" : failure_type(result)) + "\" message=\"" +
               xml_escape(round + failure_summary(result.message), true) + "\">");
    if (of_rounds) {
        file.write_escaped((cut_short ? "cut short in round " + std::to_string(result.round)
                                      : failed_rounds_text(result)) +
                               ":\n",
                           false);
    }
    file.write_escaped(result.message, false);
    if (!result.location.empty()) {
        file.write("\nat ");
        file.write_escaped(result.location, false);
    }
    if (!result.replay.empty()) {
        file.write("\n");
        file.write_escaped(result.replay, false);
    }
    file.write("</" + std::string(element) + ">\n");
    bool any_note = false;
    for (const auto& note : result.notes) {
        file.write(any_note ? "" : "      <system-out>");
        file.write_escaped(note, false);
        any_note = true;
    }
    for (const auto& home : result.kept_homes) {
        file.write(any_note ? "" : "      <system-out>");
        file.write("kept home: ");
        file.write_escaped(home, false);
        file.write("\n");
        any_note = true;
    }
    file.write(any_note ? "</system-out>\n" : "");
}

// One testcase: empty when it passed, else what became of it.
void write_case(ReportFile& file, const CaseResult& result, std::string_view class_name,
                const RunSummary& summary) {
    file.write("    <testcase name=\"" + xml_escape(result.name, true) + "\" classname=\"" +
               std::string(class_name) + "\" time=\"" + seconds_text(result.seconds) + "\"");
    if (result.verdict == Verdict::passed) {
        file.write("/>\n");
        return;
    }
    file.write(">\n");
    if (result.verdict == Verdict::ignored) {
        file.write("      <skipped/>\n");
    } else if (result.verdict == Verdict::not_run) {
        file.write(summary.stopped_at_failure
                       ? "      <skipped message=\"not started: --fail-fast stopped the run at a "
                         "failure\"/>\n"
                       : "      <skipped message=\"not started: the run was interrupted\"/>\n");
    } else {
        write_failure(file, result, summary.rounds > 1);
    }
    file.write("    </testcase>\n");
}

std::string system_reason(int error) {
    return std::generic_category().message(error);
}

} // namespace

std::string xml_escape(std::string_view raw, bool attribute) {
    std::string out;
    escape_pieces(raw, attribute, [&](std::string_view piece) { out += piece; });
    return out;
}

std::string failure_summary(std::string_view message) {
    const std::string_view line = message.substr(0, message.find('\n'));
    const Utf8Cut cut = cut_at_utf8_boundary(line, message_attribute_limit);
    return cut.left_out == 0 ? std::string(line) : std::string(cut.kept) + "...";
}

JunitReporter::JunitReporter(ReportTarget target, JunitSetting setting)
    : target_(std::move(target)), setting_(std::move(setting)) {}

void JunitReporter::run_started(const RunInfo& info) {
    info_ = info;
    suite_name_ = info.suite_name;
    tool_path_ = info.tool_path;
    info_.suite_name = suite_name_;
    info_.tool_path = tool_path_;
}

namespace {

// The run's facts that tell merged reports apart, and how it ran its rounds.
void write_properties(ReportFile& file, const RunInfo& info, const JunitSetting& setting,
                      const RunSummary& summary) {
    file.write("    <properties>\n");
    std::vector<std::pair<std::string_view, std::string>> properties = {
        {"tool", std::string(info.tool_path)},
        {"threads", std::to_string(info.threads)},
        {"platform", setting.platform},
        {"version", setting.version},
        {"rounds", std::to_string(summary.rounds_run)},
    };
    if (info.shuffle_seed) {
        properties.emplace_back("shuffle_seed", std::to_string(*info.shuffle_seed));
    }
    for (const auto& [key, value] : properties) {
        file.write("      <property name=\"" + xml_escape(key, true) + "\" value=\"" +
                   xml_escape(value, true) + "\"/>\n");
    }
    file.write("    </properties>\n");
}

// The suite: its counts, its properties and every case.
void write_suite(ReportFile& file, const RunSummary& summary, const RunInfo& info,
                 const JunitSetting& setting) {
    const std::string name = xml_escape(report_suite_name(info, setting.platform), true);
    const Totals& totals = summary.totals;
    const std::string counts = " tests=\"" + std::to_string(summary.results.size()) +
                               "\" failures=\"" + std::to_string(totals.failed) + "\" errors=\"" +
                               std::to_string(totals.interrupted) + "\"";
    const std::string time = " time=\"" + seconds_text(summary.seconds) + "\"";
    file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    // One run is one test suite, and the suite is the root, as Ant, Maven Surefire and older
    // pytest write their reports: Ant's junitreport takes no other root, and every other
    // reader takes this one, counting from the one place the counts stand.
    file.write("<testsuite name=\"" + name + "\"" + counts + " skipped=\"" +
               std::to_string(totals.ignored + totals.not_run) + "\"" + time + " timestamp=\"" +
               iso_utc(info.started) + "\" hostname=\"" + xml_escape(setting.host_name, true) +
               "\">\n");
    write_properties(file, info, setting, summary);
    for (const auto& result : summary.results) {
        write_case(file, result, name, summary);
    }
    file.write("</testsuite>\n");
}

} // namespace

std::optional<std::string> JunitReporter::error() const {
    if (!error_) {
        return std::nullopt;
    }
    return "cannot write the JUnit report: " + *error_;
}

void JunitReporter::run_finished(const RunSummary& summary) {
    const std::filesystem::path written = target_.write_path();
    // Each error names the file written and, when that is a temporary one, the user's path.
    const std::string naming =
        written.string() + (target_.in_place() ? "" : " (for " + target_.given().string() + ")");
    ReportFile file(written);
    if (!file.opened()) {
        error_ = "create " + naming + ": " + system_reason(file.close());
        return;
    }
    write_suite(file, summary, info_, setting_);
    if (const int error = file.close(); error != 0) {
        target_.discard(written);
        error_ = "write " + naming + ": " + system_reason(error);
        return;
    }
    error_ = target_.finish(written);
}

} // namespace hook_chain::harness
