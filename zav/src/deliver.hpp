// zav deliver AGENT SENDER: stores the message body read from stdin in the agent's spool.
#pragma once

#include "zav/run.hpp"

#include <iosfwd>
#include <string>

namespace zav {

// Returns 0 when the message is stored, 1 (with one line on `err`) when it is not.
int deliver(const Invocation& inv, const std::string& agent, const std::string& sender,
            std::istream& in, std::ostream& err);

} // namespace zav
