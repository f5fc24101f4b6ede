// Names that come from outside (command line, session cache, info.json) and end up as one
// component of a path.
#pragma once

#include <string_view>

namespace zav {

// True when `name` can safely be one path component under the registry: non-empty, not "." or
// "..", and free of separators ('/', '\\'), drive or stream markers (':'), NUL and other control
// characters.
bool is_plain_name(std::string_view name);

} // namespace zav
