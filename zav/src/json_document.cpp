/*
 * Bounds the nesting of JSON text with a flat scan before nlohmann's parser sees it.
 */
#include "json_document.hpp"

namespace zav {

bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (in_string) {
            if (c == '\\') {
                ++at; // the escaped character, a quote perhaps, is part of the string
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With limit 1, "[[1]]" fails at the second bracket, where depth becomes 2.
            if (++depth > limit) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closer at depth 0 is ignored, since decrementing the unsigned depth would
            // wrap it past any limit.
            --depth;
        }
    }
    return true;
}

nlohmann::json parse_document(std::string_view text) {
    if (!nesting_within(text, max_json_depth)) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(text, nullptr, false);
}

} // namespace zav
