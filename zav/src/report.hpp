// Problems are reported on stderr as one line: "zav: <command>: <what went wrong>".
#pragma once

#include <iosfwd>
#include <string_view>

namespace zav {

// Writes "zav: <command>: <text>" and a line feed. Control characters in the text (a line feed
// in a path, say) are shown as '?' so that the report stays on one line.
void report(std::ostream& err, std::string_view command, std::string_view text);

} // namespace zav
