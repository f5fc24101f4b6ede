// The assistant's hooks: hook-check runs while an agent works and hands it its pending
// messages; hook-idle runs when it stops. Neither may break the assistant's session: both
// always return 0 and report problems on stderr as one line.
#pragma once

#include "zav/run.hpp"

#include <iosfwd>

namespace zav {

int hook_check(const Invocation& inv, std::istream& in, std::ostream& out, std::ostream& err);
int hook_idle(const Invocation& inv, std::istream& in, std::ostream& err);

} // namespace zav
