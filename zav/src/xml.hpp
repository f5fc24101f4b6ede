// The text that hook-check hands to the assistant: pending messages as a small XML fragment.
#pragma once

#include "spool.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zav {

// `text` as XML character data: & < > " ' as their entities, a carriage return as &#13; (which
// a parser would otherwise read as a line feed), and each character that XML 1.0 cannot hold
// (control characters but tab and line feed, U+FFFE, U+FFFF) as U+FFFD.
std::string xml_escape(std::string_view text);

// <zav_messages><message from="FROM">BODY</message>...</zav_messages>, FROM and BODY escaped
// (FROM's tabs and line feeds as references too, which an attribute would read as spaces).
std::string render_messages(const std::vector<SpoolMessage>& messages);

} // namespace zav
