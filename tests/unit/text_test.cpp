#include "text/text.hpp"

#include <gtest/gtest.h>

namespace hook_chain {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

struct DecodeCase {
    std::string bytes;
    std::string expected;
};

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    const DecodeCase cases[] = {
        {"", ""},
        {"plain ascii\n", "plain ascii\n"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98", fffd},                          // truncated 4-byte sequence: one
        {"\xF0\x9F\x98!", fffd + "!"},                   // ... also when something follows
        {"\xC0\xAF", fffd + fffd},                       // C0 never starts a sequence
        {"\xED\xA0\x80", fffd + fffd + fffd},            // surrogate: ED then A0 out of range
        {"\xE0\x80\x80", fffd + fffd + fffd},            // overlong
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"\x80\xBF", fffd + fffd},                       // lone continuation bytes
        {"a\xE2\x82z", "a" + fffd + "z"},                // truncated 3-byte sequence
        {"\xFF", fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected) << escape_for_report(c.bytes);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected) << escape_for_report(c.bytes);
    }
}

// Long ASCII runs are passed many bytes at a time: a character or an invalid byte anywhere in
// one is still found.
TEST(DecodeUtf8Lossy, FindsWhatEndsALongAsciiRunWhereverItIs) {
    const std::string ascii(100, 'a');
    for (std::size_t at = 0; at < ascii.size(); ++at) {
        std::string invalid = ascii;
        invalid[at] = '\xFF';
        EXPECT_FALSE(is_valid_utf8(invalid)) << "at " << at;
        EXPECT_EQ(decode_utf8_lossy(invalid), ascii.substr(0, at) + fffd + ascii.substr(at + 1))
            << "at " << at;
        std::string accented = ascii;
        accented.replace(at, 1, "\xC3\xA9");
        EXPECT_TRUE(is_valid_utf8(accented)) << "at " << at;
        EXPECT_EQ(decode_utf8_lossy(accented), accented) << "at " << at;
    }
}

TEST(AppendUtf8, EncodesEachLengthUpToItsLastCodePoint) {
    const std::pair<char32_t, std::string_view> table[] = {
        {U'\0', std::string_view("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [point, bytes] : table) {
        std::string out = "a";
        append_utf8(out, point);
        EXPECT_EQ(out, "a" + std::string(bytes)) << static_cast<std::uint32_t>(point);
    }
}

TEST(CutAtUtf8Boundary, NeverSplitsACharacter) {
    struct CutCase {
        std::string bytes;
        std::size_t limit;
        std::string kept;
    };
    const CutCase cases[] = {
        {"abc", 3, "abc"},                              // no longer than the limit: whole
        {"abcd", 3, "abc"},                             // a character starts at the limit
        {"ab\xC3\xA9", 3, "ab"},                        // the limit inside a 2-byte character
        {"a\xE2\x82\xAC", 3, "a"},                      // ... inside a 3-byte one
        {"a\xF0\x9F\x98\x80", 4, "a"},                  // ... at the last byte of a 4-byte one
        {"a\xF0\x9F\x98\x80!", 5, "a\xF0\x9F\x98\x80"}, // right after it
        {"xa\x80\x80\x80\x80\x80", 5, "x"},             // four continuation bytes back, "a" starts
        {"ab\x80\x80\x80\x80\x80\x80", 6, "ab\x80\x80\x80\x80"}, // none starts that close
        {"\x80\x80\x80", 2, "\x80\x80"},                         // none before the limit: cut at it
    };
    for (const auto& c : cases) {
        const Utf8Cut cut = cut_at_utf8_boundary(c.bytes, c.limit);
        EXPECT_EQ(cut.kept, c.kept) << escape_for_report(c.bytes) << " at " << c.limit;
        EXPECT_EQ(cut.left_out, c.bytes.size() - c.kept.size()) << escape_for_report(c.bytes);
    }
    EXPECT_EQ(escape_for_report_cut("ab\xC3\xA9z", 3), "\"ab\" and 3 more bytes");
    EXPECT_EQ(escape_for_report_cut("ab\xC3\xA9", 4), "\"ab\xC3\xA9\"");
}

TEST(TrimWhiteSpace, UsesTheUnicodeWhiteSpaceProperty) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", ""}, // no-break, ideographic, line separator
        {"\xC2\x85 x \xE2\x80\x8A", "x"},
        {"  {}\n", "{}"},
        {"a b", "a b"},
        {"\xE2\x80\x8B", "\xE2\x80\x8B"}, // zero-width space has no White_Space property
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(trim_white_space(text), expected) << escape_for_report(text);
    }
}

// The scan gives the same answer however the stream is cut into pieces, within a character
// too, and the same as trimming the whole decoded text would.
TEST(WhiteSpaceScan, JudgesAStreamCutAnywhereAsTrimmingItsWholeTextWould) {
    using namespace std::string_literals;
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {" \t\r\n\v\f", true},
        {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
         "\xE2\x81\x9F\xE3\x80\x80",
         true},
        {"   x", false},
        {"  \0"s, false},
        {" \xE3\x80", false},                 // unfinished at the end
        {"\xE3\x80 ", false},                 // cut short by a space
        {" \xE3\x80\x80\xE3\x82\xA2", false}, // ideographic space, then a katakana letter
        {"\x80  ", false},
        {"\xE2\x80\x8B", false}, // zero-width space has no White_Space property
        {"\xF0\x9F\x98\x80", false},
    };
    for (const auto& [bytes, expected] : cases) {
        ASSERT_EQ(trim_white_space(decode_utf8_lossy(bytes)).empty(), expected)
            << escape_for_report(bytes);
        for (std::size_t first = 0; first <= bytes.size(); ++first) {
            for (std::size_t second = first; second <= bytes.size(); ++second) {
                WhiteSpaceScan scan;
                scan.feed(std::string_view(bytes).substr(0, first));
                scan.feed(std::string_view(bytes).substr(first, second - first));
                scan.feed(std::string_view(bytes).substr(second));
                EXPECT_EQ(scan.only_white_space(), expected)
                    << escape_for_report(bytes) << " cut at " << first << " and " << second;
            }
        }
    }
}

// Long runs of white space are judged in blocks: whatever sits anywhere in such a run, and
// wherever the pieces are cut, decides as it would alone. Every ASCII byte is tried at every
// place of a run of several blocks, and so are characters of two and three bytes.
TEST(WhiteSpaceScan, JudgesEveryByteOfALongBlankRun) {
    const std::string blank = [] {
        std::string text;
        for (std::size_t i = 0; i < 300; ++i) {
            text += " \t\n\r\v\f"[i % 6];
        }
        return text;
    }();
    const auto judged = [](const std::string& bytes, std::size_t cut) {
        WhiteSpaceScan scan;
        scan.feed(std::string_view(bytes).substr(0, cut));
        scan.feed(std::string_view(bytes).substr(cut));
        return scan.only_white_space();
    };
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{65}, blank.size()}) {
        EXPECT_TRUE(judged(blank, cut)) << "cut at " << cut;
    }
    for (int byte = 0; byte < 0x80; ++byte) {
        const bool white = byte == ' ' || (byte >= '\t' && byte <= '\r');
        for (std::size_t at = 0; at < blank.size(); ++at) {
            std::string bytes = blank;
            bytes[at] = static_cast<char>(byte);
            ASSERT_EQ(judged(bytes, 70), white) << "byte " << byte << " at " << at;
        }
    }
    const std::pair<std::string, bool> characters[] = {
        {"\xC2\xA0", true},      // no-break space
        {"\xE3\x80\x80", true},  // ideographic space
        {"\xC3\xA9", false},     // e with acute
        {"\xE2\x80\x8B", false}, // zero-width space
        {"\x80", false},         // a stray continuation byte
    };
    for (const auto& [character, white] : characters) {
        for (std::size_t at = 0; at + character.size() <= blank.size(); ++at) {
            std::string bytes = blank;
            bytes.replace(at, character.size(), character);
            for (const std::size_t cut : {std::size_t{64}, at + 1}) {
                ASSERT_EQ(judged(bytes, cut), white)
                    << escape_for_report(character) << " at " << at << " cut at " << cut;
            }
        }
    }
}

TEST(IncompleteUtf8Tail, IsOnlyAWellFormedStartCutShort) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},           {"abc", 0},          {"ab\xE3", 1},
        {"ab\xE3\x80", 2}, {"\xF0\x9F\x98", 3}, {"\xE3\x80\x80", 0}, // complete
        {"a\x80", 0},                                                // a stray continuation byte
        {"a\xC0", 0},                                                // never a lead byte
        {"\xE0\x80", 0},                                             // not a well-formed start
    };
    for (const auto& [bytes, tail] : cases) {
        EXPECT_EQ(incomplete_utf8_tail(bytes), tail) << escape_for_report(bytes);
    }
}

TEST(AppendNormalisedLineEnds, ReadsEachCarriageReturnAsOneLineFeed) {
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"a\rb", "a\nb"},
        {"a\r\nb", "a\nb"},
        {"\r\r\n", "\n\n"},
        {"a\n\rb", "a\n\nb"},
        {"ends\r", "ends\n"},
        {"\n\n", "\n\n"},
        {"no line end", "no line end"},
        {"", ""},
    };
    for (const auto& [raw, read] : rows) {
        std::string out = ">";
        append_normalised_line_ends(out, raw);
        EXPECT_EQ(out, ">" + std::string(read)) << escape_for_report(raw);
    }
}

TEST(EscapeForReport, ShowsWhatIsNotPrintable) {
    EXPECT_EQ(escape_for_report("a\"b\\c\n\r\t"), R"("a\"b\\c\n\r\t")");
    EXPECT_EQ(escape_for_report("\x01\x7F\xC2\xA0"), R"("\u{1}\u{7F}\u{A0}")");
    EXPECT_EQ(escape_for_report("caf\xC3\xA9\xFF"), "\"caf\xC3\xA9\\xFF\"");
}

TEST(EscapeControls, EscapesOnlyWhatCouldDriveATerminal) {
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"plain \"quoted\" back\\slash", "plain \"quoted\" back\\slash"},
        {"lines\nand\ttabs", "lines\nand\ttabs"},
        {"\x1b[31mred", "\\u{1B}[31mred"},
        {"over\rwrite", "over\\rwrite"},
        {"bell\x07 del\x7F", "bell\\u{7} del\\u{7F}"},
        {"csi \xC2\x9B", "csi \\u{9B}"},       // a C1 control, as UTF-8
        {"lone \x9B byte", "lone \\x9B byte"}, // a C1 control's byte alone
        {"caf\xC3\xA9 \xE2\x80\x83", "caf\xC3\xA9 \xE2\x80\x83"},
    };
    for (const auto& [raw, shown] : rows) {
        EXPECT_EQ(escape_controls(raw), shown) << escape_for_report(raw);
    }
}

} // namespace
} // namespace hook_chain
