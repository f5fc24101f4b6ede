// Text helpers shared by the harness, the runner, the fixtures and the cases.
#pragma once

#include <string>
#include <string_view>

namespace hook_chain {

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD (the Unicode
// Standard's recommended practice). Nothing is trimmed.
std::string decode_utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The text without its leading and trailing White_Space characters. The text must be valid
// UTF-8 (as decode_utf8_lossy gives).
std::string_view trim_white_space(std::string_view text);

// Exact, case-sensitive search for a character sequence anywhere in a text.
inline bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

// A double-quoted rendering for reports: printable ASCII as is, \" \\ \n \r \t, other control
// characters, DEL and non-ASCII white space as \u{..}; other valid UTF-8 as is, invalid
// bytes as \xNN.
std::string escape_for_report(std::string_view bytes);

// The text with what could drive a terminal escaped as escape_for_report escapes it (\r,
// other control characters but line feed and tab, DEL and C1 controls as \u{..}, invalid
// bytes as \xNN); everything else, quotes and backslashes included, as is. No quotes around.
std::string escape_controls(std::string_view bytes);

} // namespace hook_chain
