#include "json_text.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace zav {

namespace {

// The length of the well-formed UTF-8 sequence that starts with the non-ASCII byte at `at`, or
// 0 when there is none (the Unicode Standard's table of well-formed byte sequences).
std::size_t sequence_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint8_t>(text[i]);
    };
    const std::uint8_t lead = byte(at);
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (byte(at + k) < low || byte(at + k) > high) {
            return 0;
        }
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

// The escape of an ASCII byte, or nullptr when it goes as it is.
const char* short_escape(char c) {
    switch (c) {
    case '\b':
        return "\\b";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\f':
        return "\\f";
    case '\r':
        return "\\r";
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    default:
        return nullptr;
    }
}

} // namespace

// The bytes that end a run copied as it is: control characters, '"', '\\' and the bytes of
// non-ASCII sequences (which are checked).
constexpr std::array<bool, 256> run_ends = [] {
    std::array<bool, 256> ends{};
    for (std::size_t b = 0; b < ends.size(); ++b) {
        ends[b] = b < 0x20 || b == '"' || b == '\\' || b >= 0x80;
    }
    return ends;
}();

std::optional<std::string> json_string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 2);
    out += '"';
    std::size_t run = 0; // the start of the bytes not yet written, which go as they are
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<std::uint8_t>(text[at]);
        if (!run_ends[byte]) {
            ++at;
            continue;
        }
        if (byte >= 0x80) {
            const std::size_t length = sequence_length(text, at);
            if (length == 0) {
                return std::nullopt;
            }
            at += length;
            continue;
        }
        out.append(text.substr(run, at - run));
        if (const char* escape = short_escape(text[at])) {
            out += escape;
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(byte));
            out += buffer;
        }
        run = ++at;
    }
    out.append(text.substr(run));
    out += '"';
    return out;
}

std::string hook_answer_json(std::string_view event, std::string_view context) {
    const std::optional<std::string> event_text = json_string_literal(event);
    const std::optional<std::string> context_text = json_string_literal(context);
    if (event_text && context_text) {
        return R"({"hookSpecificOutput":{"hookEventName":)" + *event_text +
               R"(,"additionalContext":)" + *context_text + "}}";
    }
    // Invalid UTF-8 (a body stored as any bytes): nlohmann's replacement, as it always was.
    nlohmann::ordered_json output;
    output["hookSpecificOutput"]["hookEventName"] = std::string(event);
    output["hookSpecificOutput"]["additionalContext"] = std::string(context);
    return output.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace zav
