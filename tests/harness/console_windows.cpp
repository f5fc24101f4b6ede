#include "console.hpp"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace hook_chain::harness {

void use_plain_line_ends() {
    // Text mode would turn every line feed into CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

} // namespace hook_chain::harness
