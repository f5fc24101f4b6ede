// The standard streams the harness reports on. One file per platform implements it
// (console_posix.cpp, console_windows.cpp).
#pragma once

namespace hook_chain::harness {

// Makes the report's lines end in a line feed alone on every platform, so that scripts and
// tests that read it see the same bytes everywhere.
void use_plain_line_ends();

} // namespace hook_chain::harness
