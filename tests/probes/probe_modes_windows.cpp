// Windows: the probe's streams are switched to binary; no further modes yet.
#include "probes/probe_modes.hpp"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace probe {

void set_binary_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::optional<int> run_platform_mode(const std::vector<std::string_view>&) {
    return std::nullopt;
}

} // namespace probe
