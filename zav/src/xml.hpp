// The text that hook-check hands to the assistant: pending messages as a small XML fragment.
#pragma once

#include "spool.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zav {

// `text` with & < > " ' replaced by their XML entities.
std::string xml_escape(std::string_view text);

// <zav_messages><message from="FROM">BODY</message>...</zav_messages>, FROM and BODY escaped.
std::string render_messages(const std::vector<SpoolMessage>& messages);

} // namespace zav
