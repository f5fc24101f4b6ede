// Text helpers shared by the harness, the runner, the fixtures and the cases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hook_chain {

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD (the Unicode
// Standard's recommended practice). Nothing is trimmed.
std::string decode_utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t code_point);

// Appends `text` to `out` with its line ends as an XML parser reads them: each carriage
// return, alone or before a line feed, becomes one line feed.
void append_normalised_line_ends(std::string& out, std::string_view text);

// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The text without its leading and trailing White_Space characters. The text must be valid
// UTF-8 (as decode_utf8_lossy gives).
std::string_view trim_white_space(std::string_view text);

// The length of the sequence that `bytes` ends in when that is the well-formed start of a
// character cut short (one to three bytes), else 0.
std::size_t incomplete_utf8_tail(std::string_view bytes) noexcept;

// Whether a stream of bytes, fed in pieces cut anywhere (within a character too), holds
// nothing but White_Space characters, as trim_white_space judges its decoded text: an invalid
// sequence, or one that the stream ends in before it is complete, is not white space. It stops
// looking at the first other character, so a flood of anything else costs one byte.
class WhiteSpaceScan {
public:
    void feed(std::string_view bytes) noexcept;
    bool only_white_space() const noexcept { return !seen_other_ && pending_size_ == 0; }

private:
    bool seen_other_ = false;
    char pending_[3] = {}; // a character cut short by the end of the last piece
    std::size_t pending_size_ = 0;
};

// At most `limit` bytes of `bytes`, cut where a character starts: at `limit` itself, else at
// the start of the character that `limit` falls in, up to four bytes back; where no character
// starts that close (the bytes are not UTF-8 there), at `limit`. Bytes no more than `limit`
// are kept whole.
struct Utf8Cut {
    std::string_view kept;
    std::size_t left_out = 0; // the bytes after `kept`
};
Utf8Cut cut_at_utf8_boundary(std::string_view bytes, std::size_t limit) noexcept;

// Exact, case-sensitive search for a character sequence anywhere in a text.
inline bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

// A double-quoted rendering for reports: printable ASCII as is, \" \\ \n \r \t, other control
// characters, DEL and non-ASCII white space as \u{..}; other valid UTF-8 as is, invalid
// bytes as \xNN.
std::string escape_for_report(std::string_view bytes);
// The same rendering, quotes included, appended to `out`.
void append_for_report(std::string& out, std::string_view bytes);

// escape_for_report of at most `limit` bytes, cut as cut_at_utf8_boundary cuts, followed by
// " and N more bytes" when some were left out. `dropped` counts bytes that came after `bytes`
// and were not kept at all (as the runner drops what a tool prints past its bound): they are
// left out as well.
std::string escape_for_report_cut(std::string_view bytes, std::size_t limit,
                                  std::uint64_t dropped = 0);

// The text with what could drive a terminal escaped as escape_for_report escapes it (\r,
// other control characters but line feed and tab, DEL and C1 controls as \u{..}, invalid
// bytes as \xNN); everything else, quotes and backslashes included, as is. No quotes around.
std::string escape_controls(std::string_view bytes);

} // namespace hook_chain
