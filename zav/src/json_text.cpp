#include "json_text.hpp"

#include "word_scan.hpp"

#include <array>
#include <cstdint>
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

// What an ASCII byte that ends a run becomes: a two-character escape or \u00xx.
struct Escape {
    std::array<char, 6> text{};
    std::size_t length = 0;
};

constexpr std::array<Escape, 0x80> escapes = [] {
    std::array<Escape, 0x80> table{};
    constexpr char hex[] = "0123456789abcdef";
    for (std::size_t b = 0; b < 0x20; ++b) {
        table[b] = {{'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF]}, 6};
    }
    const auto two = [&](char c, char letter) {
        table[static_cast<unsigned char>(c)] = {{'\\', letter}, 2};
    };
    two('\b', 'b');
    two('\t', 't');
    two('\n', 'n');
    two('\f', 'f');
    two('\r', 'r');
    two('"', '"');
    two('\\', '\\');
    return table;
}();

// The bytes that end a run copied as it is: control characters, '"', '\\' and the bytes of
// non-ASCII sequences (which are checked).
constexpr std::array<bool, 256> run_ends = [] {
    std::array<bool, 256> ends{};
    for (std::size_t b = 0; b < ends.size(); ++b) {
        ends[b] = b < 0x20 || b == '"' || b == '\\' || b >= 0x80;
    }
    return ends;
}();

// Whether none of the eight bytes at `p` ends a run.
bool plain_word(const char* p) {
    const std::uint64_t word = word_scan::load(p);
    return !word_scan::has_high(word) && !word_scan::has_below(word, 0x20) &&
           !word_scan::has(word, '"') && !word_scan::has(word, '\\');
}

// Appends `text` as a JSON string literal; false, with `out` as it was, when `text` is not
// well-formed UTF-8.
bool append_json_string(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out.reserve(start + text.size() + text.size() / 8 + 2);
    out += '"';
    std::size_t run = 0; // the start of the bytes not yet written, which go as they are
    for (std::size_t at = 0; at < text.size();) {
        if (text.size() - at >= word_scan::size && plain_word(text.data() + at)) {
            at += word_scan::size;
            continue;
        }
        const auto byte = static_cast<std::uint8_t>(text[at]);
        if (!run_ends[byte]) {
            ++at;
            continue;
        }
        if (byte >= 0x80) {
            const std::size_t length = sequence_length(text, at);
            if (length == 0) {
                out.resize(start);
                return false;
            }
            at += length;
            continue;
        }
        out.append(text.data() + run, at - run);
        const Escape& escape = escapes[byte];
        out.append(escape.text.data(), escape.length);
        run = ++at;
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
    return true;
}

} // namespace

std::optional<std::string> json_string_literal(std::string_view text) {
    std::string out;
    if (!append_json_string(out, text)) {
        return std::nullopt;
    }
    return out;
}

std::string hook_answer_json(std::string_view event, std::string_view context) {
    constexpr std::string_view head = R"({"hookSpecificOutput":{"hookEventName":)";
    constexpr std::string_view middle = R"(,"additionalContext":)";
    constexpr std::string_view tail = "}}";
    std::string answer;
    answer.reserve(head.size() + event.size() + middle.size() + context.size() +
                   context.size() / 8 + tail.size() + 4);
    answer += head;
    if (append_json_string(answer, event)) {
        answer += middle;
        if (append_json_string(answer, context)) {
            answer += tail;
            return answer;
        }
    }
    // Invalid UTF-8 (a body stored as any bytes): nlohmann's replacement, as it always was.
    nlohmann::ordered_json output;
    output["hookSpecificOutput"]["hookEventName"] = std::string(event);
    output["hookSpecificOutput"]["additionalContext"] = std::string(context);
    return output.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace zav
