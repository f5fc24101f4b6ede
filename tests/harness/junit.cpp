#include "junit.hpp"

#include "text.hpp"

#include <algorithm>
#include <cstdio>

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

} // namespace

std::string xml_escape(std::string_view raw, bool attribute) {
    const std::string valid = decode_utf8_lossy(raw);
    const std::string_view text = valid;
    std::string out;
    out.reserve(text.size());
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
            out += "\xEF\xBF\xBD";
        } else {
            out += sequence;
        }
    }
    return out;
}

std::string junit_report(std::string_view suite_name, std::span<const CaseResult> results,
                         double seconds) {
    std::size_t failures = 0;
    std::size_t skipped = 0;
    for (const auto& result : results) {
        failures += result.verdict == Verdict::failed ? 1 : 0;
        skipped += result.verdict == Verdict::ignored ? 1 : 0;
    }
    const std::string name = xml_escape(suite_name, true);
    const std::string counts = " tests=\"" + std::to_string(results.size()) + "\" failures=\"" +
                               std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
                               std::to_string(skipped) + "\" time=\"" + seconds_text(seconds) +
                               "\"";
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites name=\"" + name + "\"" + counts + ">\n";
    out += "  <testsuite name=\"" + name + "\"" + counts + ">\n";
    for (const auto& result : results) {
        out += "    <testcase name=\"" + xml_escape(result.name, true) + "\" classname=\"" + name +
               "\" time=\"" + seconds_text(result.seconds) + "\"";
        if (result.verdict == Verdict::passed) {
            out += "/>\n";
            continue;
        }
        out += ">\n";
        if (result.verdict == Verdict::ignored) {
            out += "      <skipped/>\n";
        } else {
            const std::string first_line = result.message.substr(0, result.message.find('\n'));
            out += "      <failure message=\"" + xml_escape(first_line, true) + "\">" +
                   xml_escape(result.message, false) + "</failure>\n";
            std::string transcript;
            for (const auto& note : result.notes) {
                transcript += note;
            }
            if (!transcript.empty()) {
                out += "      <system-out>" + xml_escape(transcript, false) + "</system-out>\n";
            }
        }
        out += "    </testcase>\n";
    }
    out += "  </testsuite>\n</testsuites>\n";
    return out;
}

} // namespace hook_chain::harness
