// The escapers of the answer look at eight bytes at a time: a character that needs its escape
// must get it at every offset of a word, and the words around it must come out as they were.
#include "json_text.hpp"
#include "xml.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace zav {
namespace {

// Plain text long enough for several words, with `special` put in at `at`.
std::string with_at(std::size_t at, const std::string& special) {
    std::string text(24, 'a');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    return text.substr(0, at) + special + text.substr(at);
}

TEST(JsonStringLiteral, EscapesEachSpecialCharacterAtEveryOffset) {
    const struct {
        std::string special;
        std::optional<std::string> escaped; // nullopt: not UTF-8, no literal
    } rows[] = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\n", "\\n"},
        {"\t", "\\t"},
        {"\r", "\\r"},
        {"\b", "\\b"},
        {"\f", "\\f"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x01", "\\u0001"},
        {"\x1F", "\\u001f"},
        {" ", " "},
        {"\x7F", "\x7F"},
        {"\xC3\xA9", "\xC3\xA9"},                 // é
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},         // €
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, // U+1F600
        {"\xFF", std::nullopt},
        {"\xC3", std::nullopt},         // a sequence cut short
        {"\xED\xA0\x80", std::nullopt}, // a surrogate
    };
    for (const auto& row : rows) {
        for (std::size_t at = 0; at <= 17; ++at) {
            const std::string text = with_at(at, row.special);
            const std::optional<std::string> literal = json_string_literal(text);
            if (!row.escaped) {
                EXPECT_EQ(literal, std::nullopt) << "offset " << at;
                continue;
            }
            const std::string plain = with_at(at, "");
            EXPECT_EQ(literal, '"' + plain.substr(0, at) + *row.escaped + plain.substr(at) + '"')
                << "offset " << at << ", special byte 0x" << std::hex
                << static_cast<int>(static_cast<unsigned char>(row.special[0]));
        }
    }
}

TEST(XmlEscape, ReplacesEachSpecialCharacterAtEveryOffset) {
    const std::string replacement = "\xEF\xBF\xBD";
    const struct {
        std::string special;
        std::string escaped;
    } rows[] = {
        {"&", "&amp;"},
        {"<", "&lt;"},
        {">", "&gt;"},
        {"\"", "&quot;"},
        {"'", "&apos;"},
        {"\r", "&#13;"},
        {"\t", "\t"},
        {"\n", "\n"},
        {"\x01", replacement},
        {"\x1F", replacement},
        {std::string(1, '\0'), replacement},
        {"\xEF\xBF\xBE", replacement}, // U+FFFE
        {"\xEF\xBF\xBF", replacement}, // U+FFFF
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"\xEF\xBB\xBF", "\xEF\xBB\xBF"}, // U+FEFF stays
        {"\xC3\xA9", "\xC3\xA9"},
        {"\x7F", "\x7F"},
    };
    for (const auto& row : rows) {
        for (std::size_t at = 0; at <= 17; ++at) {
            const std::string plain = with_at(at, "");
            EXPECT_EQ(xml_escape(with_at(at, row.special)),
                      plain.substr(0, at) + row.escaped + plain.substr(at))
                << "offset " << at << ", special byte 0x" << std::hex
                << static_cast<int>(static_cast<unsigned char>(row.special[0]));
        }
    }
}

// Several in one word, and one in the last bytes that fill no word.
TEST(XmlEscape, ReplacesNeighboursAndTheTailAlike) {
    EXPECT_EQ(xml_escape("a<b>&c\"'d"), "a&lt;b&gt;&amp;c&quot;&apos;d");
    EXPECT_EQ(xml_escape("abcdefgh&"), "abcdefgh&amp;");
    EXPECT_EQ(json_string_literal("abcdefgh\"\\"), "\"abcdefgh\\\"\\\\\"");
}

} // namespace
} // namespace zav
