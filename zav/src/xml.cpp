#include "xml.hpp"

#include "word_scan.hpp"

#include <array>

namespace zav {

namespace {

// U+FFFD, which stands for a character that XML 1.0 cannot hold even as a reference.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// What a byte of `text` at `i` must become in XML, and how many bytes it covers; an empty
// `with` leaves them as they are. In an attribute a tab or line feed goes as a reference too,
// since a parser reads a literal one there as a space; a carriage return goes as one
// everywhere, since a parser reads a literal one as a line feed.
struct Replacement {
    std::string_view with;
    std::size_t covers = 1;
};

Replacement replacement_at(std::string_view text, std::size_t i, bool attribute) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (text[i]) {
    case '&':
        return {"&amp;"};
    case '<':
        return {"&lt;"};
    case '>':
        return {"&gt;"};
    case '"':
        return {"&quot;"};
    case '\'':
        return {"&apos;"};
    case '\r':
        return {"&#13;"};
    case '\t':
        return {attribute ? "&#9;" : ""};
    case '\n':
        return {attribute ? "&#10;" : ""};
    default:
        break;
    }
    if (byte < 0x20) {
        return {replacement};
    }
    // U+FFFE and U+FFFF, the two noncharacters XML leaves out of its range.
    if (byte == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
        return {replacement, 3};
    }
    return {};
}

// The bytes that may need a replacement; all others go in as they are.
constexpr std::array<bool, 256> may_replace = [] {
    std::array<bool, 256> needs{};
    for (std::size_t c = 0; c < 0x20; ++c) {
        needs[c] = true;
    }
    for (const char c : {'&', '<', '>', '"', '\'', '\xEF'}) {
        needs[static_cast<unsigned char>(c)] = true;
    }
    return needs;
}();

// Whether none of the eight bytes at `p` may need a replacement.
bool plain_word(const char* p) {
    const std::uint64_t word = word_scan::load(p);
    return !word_scan::has_below(word, 0x20) && !word_scan::has(word, '&') &&
           !word_scan::has(word, '<') && !word_scan::has(word, '>') && !word_scan::has(word, '"') &&
           !word_scan::has(word, '\'') && !word_scan::has(word, 0xEF);
}

// Appends `text` escaped: the runs between the characters to replace go in whole.
void append_escaped(std::string& out, std::string_view text, bool attribute) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text.size() - i >= word_scan::size && plain_word(text.data() + i)) {
            i += word_scan::size;
            continue;
        }
        const Replacement r = may_replace[static_cast<unsigned char>(text[i])]
                                  ? replacement_at(text, i, attribute)
                                  : Replacement{};
        if (r.with.empty()) {
            ++i;
            continue;
        }
        out.append(text.substr(run, i - run));
        out += r.with;
        i += r.covers;
        run = i;
    }
    out.append(text.substr(run));
}

} // namespace

std::string xml_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    append_escaped(escaped, text, false);
    return escaped;
}

std::string render_messages(const std::vector<SpoolMessage>& messages) {
    std::size_t size = 32;
    for (const SpoolMessage& message : messages) {
        size += message.from.size() + message.body.size() + 32;
    }
    std::string text;
    text.reserve(size);
    text += "<zav_messages>";
    for (const SpoolMessage& message : messages) {
        text += "<message from=\"";
        append_escaped(text, message.from, true);
        text += "\">";
        append_escaped(text, message.body, false);
        text += "</message>";
    }
    text += "</zav_messages>";
    return text;
}

} // namespace zav
