#include "text/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace hook_chain {
namespace {

constexpr char32_t invalid = 0xFFFFFFFF;

struct Step {
    char32_t code_point; // `invalid` for a maximal invalid subpart
    std::size_t length;  // bytes taken, at least 1
    // For `invalid`: the bytes were a well-formed start of a sequence and ran out.
    bool truncated = false;
};

// Reads one well-formed sequence, or the maximal invalid subpart, at `at`.
Step next(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint8_t>(bytes[i]);
    };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t need = 0;
    char32_t value = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0Fu;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07u;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {invalid, 1};
    }
    std::size_t length = 1;
    for (std::size_t k = 0; k < need; ++k) {
        if (at + length >= bytes.size()) {
            return {invalid, length, true};
        }
        const std::uint8_t b = byte(at + length);
        if (b < low || b > high) {
            return {invalid, length};
        }
        value = (value << 6) | (b & 0x3Fu);
        ++length;
        low = 0x80;
        high = 0xBF;
    }
    return {value, length};
}

// The number of ASCII bytes from `at` on, eight at a time where it can: outputs of hundreds of
// megabytes are mostly ASCII, and this keeps decoding them close to the speed of a copy.
std::size_t ascii_run(std::string_view bytes, std::size_t at) {
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    std::size_t end = at;
    // Four words at a time with one test, then word by word to the first non-ASCII byte.
    for (std::uint64_t words[4]; bytes.size() - end >= sizeof words; end += sizeof words) {
        std::memcpy(words, bytes.data() + end, sizeof words);
        if (((words[0] | words[1] | words[2] | words[3]) & high_bits) != 0) {
            break;
        }
    }
    for (std::uint64_t word = 0; bytes.size() - end >= sizeof word; end += sizeof word) {
        std::memcpy(&word, bytes.data() + end, sizeof word);
        if ((word & high_bits) != 0) {
            break;
        }
    }
    while (end < bytes.size() && static_cast<std::uint8_t>(bytes[end]) < 0x80) {
        ++end;
    }
    return end - at;
}

} // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Runs of ASCII, the common case, are copied whole.
        const std::size_t ascii_end = at + ascii_run(bytes, at);
        out.append(bytes.substr(at, ascii_end - at));
        at = ascii_end;
        if (at == bytes.size()) {
            break;
        }
        const Step step = next(bytes, at);
        if (step.code_point == invalid) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(at, step.length));
        }
        at += step.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

void append_normalised_line_ends(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        at += ascii_run(bytes, at);
        if (at == bytes.size()) {
            break;
        }
        const Step step = next(bytes, at);
        if (step.code_point == invalid) {
            return false;
        }
        at += step.length;
    }
    return true;
}

bool is_white_space(char32_t cp) {
    switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::size_t incomplete_utf8_tail(std::string_view bytes) noexcept {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const std::size_t at = bytes.size() - back;
        if ((static_cast<std::uint8_t>(bytes[at]) & 0xC0) != 0x80) {
            return next(bytes, at).truncated ? back : 0;
        }
    }
    return 0;
}

namespace {

constexpr std::size_t white_space_block = 64;

// Whether the block holds only the ASCII White_Space characters (tab, line feed, vertical tab,
// form feed, carriage return, space), eight bytes at a time: for a byte below 0x80, adding
// 0x80 - N sets its high bit exactly when it is at least N, without a carry into the next byte.
// A byte of 0x80 or more is not ASCII, and its high bit alone makes the block fail, whatever
// the carries from it did to its neighbours.
bool is_ascii_white_space_block(const char* block) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t high = 0x80 * ones;
    std::uint64_t other = 0;
    for (std::size_t at = 0; at < white_space_block; at += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, block + at, sizeof word);
        const std::uint64_t not_space = (word ^ (0x20 * ones)) + 0x7F * ones;
        const std::uint64_t from_tab = word + (0x80 - 0x09) * ones;
        const std::uint64_t past_return = word + (0x80 - 0x0E) * ones;
        const std::uint64_t not_control_space = ~(from_tab & ~past_return);
        other |= word | (not_space & not_control_space);
    }
    return (other & high) == 0;
}

} // namespace

void WhiteSpaceScan::feed(std::string_view bytes) noexcept {
    std::size_t at = 0;
    if (pending_size_ != 0 && !bytes.empty() && !seen_other_) {
        // The sequence that the last piece ended in, completed from this one.
        char joined[4];
        std::memcpy(joined, pending_, pending_size_);
        const std::size_t added = std::min(bytes.size(), sizeof joined - pending_size_);
        std::memcpy(joined + pending_size_, bytes.data(), added);
        const std::string_view sequence(joined, pending_size_ + added);
        const Step step = next(sequence, 0);
        if (step.truncated && step.length == sequence.size()) {
            std::memcpy(pending_, joined, sequence.size());
            pending_size_ = sequence.size();
            return;
        }
        seen_other_ = step.code_point == invalid || !is_white_space(step.code_point);
        at = step.length - pending_size_;
        pending_size_ = 0;
    }
    // Blocks of ASCII white space, what a long blank output is made of, pass whole; a block
    // that holds anything else is judged character by character.
    std::size_t one_by_one_until = 0;
    while (!seen_other_ && at < bytes.size()) {
        if (at >= one_by_one_until) {
            if (bytes.size() - at >= white_space_block &&
                is_ascii_white_space_block(bytes.data() + at)) {
                at += white_space_block;
                continue;
            }
            one_by_one_until = at + white_space_block;
        }
        const auto byte = static_cast<std::uint8_t>(bytes[at]);
        if (byte < 0x80) {
            seen_other_ = !is_white_space(byte);
            ++at;
            continue;
        }
        const Step step = next(bytes, at);
        if (step.truncated && at + step.length == bytes.size()) {
            std::memcpy(pending_, bytes.data() + at, step.length);
            pending_size_ = step.length;
            return;
        }
        seen_other_ = step.code_point == invalid || !is_white_space(step.code_point);
        at += step.length;
    }
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Step step = next(text, begin);
        if (!is_white_space(step.code_point)) {
            break;
        }
        begin += step.length;
    }
    // Scan forward, remembering where the last non-white-space character ends.
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        const Step step = next(text, at);
        at += step.length;
        if (!is_white_space(step.code_point)) {
            end = at;
        }
    }
    return text.substr(begin, end - begin);
}

namespace {

// The escapes of escape_for_report, or (`quoted` false) only those of escape_controls.
void append_escaped(std::string& out, std::string_view bytes, bool quoted) {
    char buffer[16];
    // Printable ASCII that no escape concerns, most of any text, goes over a run at a time.
    const auto plain = [quoted](char c) {
        return c >= 0x20 && c < 0x7F && !(quoted && (c == '"' || c == '\\'));
    };
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t end = at;
        while (end < bytes.size() && plain(bytes[end])) {
            ++end;
        }
        if (end != at) {
            out.append(bytes.substr(at, end - at));
            at = end;
            continue;
        }
        const Step step = next(bytes, at);
        const char32_t cp = step.code_point;
        if (cp == invalid) {
            for (std::size_t k = 0; k < step.length; ++k) {
                std::snprintf(buffer, sizeof buffer, "\\x%02X",
                              static_cast<unsigned>(static_cast<std::uint8_t>(bytes[at + k])));
                out += buffer;
            }
        } else if (cp == '\r') {
            out += "\\r";
        } else if (quoted && (cp == '"' || cp == '\\')) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (quoted && cp == '\n') {
            out += "\\n";
        } else if (quoted && cp == '\t') {
            out += "\\t";
        } else if ((cp < 0x20 && cp != '\n' && cp != '\t') || cp == 0x7F ||
                   (cp >= 0x80 && cp < 0xA0) || (quoted && cp >= 0x80 && is_white_space(cp))) {
            std::snprintf(buffer, sizeof buffer, "\\u{%X}", static_cast<unsigned>(cp));
            out += buffer;
        } else {
            out.append(bytes.substr(at, step.length));
        }
        at += step.length;
    }
}

} // namespace

std::string escape_for_report(std::string_view bytes) {
    std::string out;
    append_for_report(out, bytes);
    return out;
}

void append_for_report(std::string& out, std::string_view bytes) {
    out += '"';
    append_escaped(out, bytes, true);
    out += '"';
}

std::string escape_controls(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_escaped(out, bytes, false);
    return out;
}

Utf8Cut cut_at_utf8_boundary(std::string_view bytes, std::size_t limit) noexcept {
    if (bytes.size() <= limit) {
        return {bytes, 0};
    }
    const auto is_continuation = [&](std::size_t at) {
        return (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80;
    };
    std::size_t cut = limit;
    while (cut > 0 && limit - cut < 4 && is_continuation(cut)) {
        --cut;
    }
    if (cut == 0 || is_continuation(cut)) {
        cut = limit;
    }
    return {bytes.substr(0, cut), bytes.size() - cut};
}

std::string escape_for_report_cut(std::string_view bytes, std::size_t limit,
                                  std::uint64_t dropped) {
    const Utf8Cut cut = cut_at_utf8_boundary(bytes, limit);
    std::string text = escape_for_report(cut.kept);
    if (const std::uint64_t left_out = cut.left_out + dropped; left_out != 0) {
        text += " and " + std::to_string(left_out) + " more bytes";
    }
    return text;
}

} // namespace hook_chain
