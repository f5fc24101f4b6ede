#include "xml.hpp"

namespace zav {

std::string xml_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&apos;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string render_messages(const std::vector<SpoolMessage>& messages) {
    std::string text = "<zav_messages>";
    for (const SpoolMessage& message : messages) {
        text += "<message from=\"";
        text += xml_escape(message.from);
        text += "\">";
        text += xml_escape(message.body);
        text += "</message>";
    }
    text += "</zav_messages>";
    return text;
}

} // namespace zav
