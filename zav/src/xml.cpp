#include "xml.hpp"

#include <array>

namespace zav {

namespace {

// The entity for a character that XML text must not hold as it is, else nullptr.
const char* entity_for(char c) {
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\'':
        return "&apos;";
    default:
        return nullptr;
    }
}

// The characters that entity_for replaces.
constexpr std::array<bool, 256> needs_entity = [] {
    std::array<bool, 256> needs{};
    for (const char c : {'&', '<', '>', '"', '\''}) {
        needs[static_cast<unsigned char>(c)] = true;
    }
    return needs;
}();

// Appends `text` escaped: the runs between the characters to escape go in whole.
void append_escaped(std::string& out, std::string_view text) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (needs_entity[static_cast<unsigned char>(text[i])]) {
            out.append(text.substr(run, i - run));
            out += entity_for(text[i]);
            run = i + 1;
        }
    }
    out.append(text.substr(run));
}

} // namespace

std::string xml_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    append_escaped(escaped, text);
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
        append_escaped(text, message.from);
        text += "\">";
        append_escaped(text, message.body);
        text += "</message>";
    }
    text += "</zav_messages>";
    return text;
}

} // namespace zav
