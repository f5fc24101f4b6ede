/*
 * Does nothing, as POSIX streams write line feeds unchanged.
 */
#include "console.hpp"

namespace hook_chain::harness {

void use_plain_line_ends() {}

} // namespace hook_chain::harness
