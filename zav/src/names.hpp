// Names that come from outside (command line, session cache, info.json) and end up as one
// component of a path.
#pragma once

#include <string_view>

namespace zav {

// The file names a system stores as they are given: POSIX takes any bytes but '/' and NUL;
// Windows refuses more characters, drops a trailing dot or space, folds case and reserves
// device names, so that there several names reach one file.
enum class NameRule { posix, windows };

// The rule of the system zav runs on (names_posix.cpp, names_windows.cpp).
NameRule host_name_rule();

// True when `name` can safely be one path component under the registry: non-empty, not "." or
// "..", and free of separators ('/', '\\'), drive or stream markers (':'), NUL and other control
// characters. Under the Windows rule also free of the other characters Windows file names
// cannot hold (< > " | ? *), not ending in a dot or space (Windows drops those, so "a." and
// "a " would reach "a"), and not a reserved device name (CON, PRN, AUX, NUL, COM0 to COM9,
// LPT0 to LPT9, CONIN$, CONOUT$, in any case, with or without an extension). Names that differ
// from a stored one only in case are refused where a directory is opened (see Directory).
bool is_plain_name(std::string_view name, NameRule rule);

// is_plain_name under host_name_rule().
bool is_plain_name(std::string_view name);

} // namespace zav
