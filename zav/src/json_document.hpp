// JSON documents that zav reads from outside: a hook's payload, the session cache, an agent's
// info.json. Their depth is bounded before they are parsed, so that no document, however
// deeply nested, can exhaust the stack of whatever later walks it (a Windows main thread has
// 1 MiB).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace zav {

// Deeper nesting than this makes a document malformed.
constexpr std::size_t max_json_depth = 512;

// Whether no array or object in `text` nests deeper than `limit`, counting the brackets outside
// strings. Exact for well-formed JSON; for other text never less than what a parser reaches
// before it stops.
bool nesting_within(std::string_view text, std::size_t limit);

// `text` parsed as one JSON document; nlohmann's discarded value when it is malformed, which
// includes nesting deeper than max_json_depth.
nlohmann::json parse_document(std::string_view text);

} // namespace zav
