// The hook's answer as JSON text, written directly: the same bytes as nlohmann's compact dump
// (no ASCII escaping, invalid UTF-8 replaced), at the speed of a copy for the usual text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zav {

// `text` as a JSON string literal, escaped as nlohmann's dump escapes it with ensure_ascii off:
// the two-character escapes \b \t \n \f \r \" \\, \u00xx for the other control characters,
// every other character as it is. nullopt when `text` is not well-formed UTF-8.
std::optional<std::string> json_string_literal(std::string_view text);

// {"hookSpecificOutput":{"hookEventName":EVENT,"additionalContext":CONTEXT}}, compact, as
// nlohmann's dump writes it; invalid UTF-8 is replaced by U+FFFD as its replace handler does.
std::string hook_answer_json(std::string_view event, std::string_view context);

} // namespace zav
