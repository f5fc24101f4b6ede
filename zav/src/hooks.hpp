// The assistant's hooks: hook-check runs while an agent works and hands it its pending
// messages; hook-idle runs when it stops. Neither may break the assistant's session: both
// always return 0 and report problems on stderr as one line.
#pragma once

#include "zav/run.hpp"

#include <cstddef>
#include <iosfwd>

namespace zav {

// The longest payload a hook takes. A real one is a few KiB; a longer one is malformed, and
// the hook reads no more of it than this and one byte, so that its memory stays bounded
// whatever arrives on its standard input.
constexpr std::size_t max_payload_bytes = std::size_t{1} << 20U;

int hook_check(const Invocation& inv, std::istream& in, std::ostream& out, std::ostream& err);
int hook_idle(const Invocation& inv, std::istream& in, std::ostream& err);

} // namespace zav
