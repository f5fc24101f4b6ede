/*
 * Masks control bytes in the text only, not in the command, and writes the finished line at once.
 */
#include "report.hpp"

#include <ostream>
#include <string>

namespace zav {

void report(std::ostream& err, std::string_view command, std::string_view text) {
    std::string line = "zav: ";
    line += command;
    line += ": ";
    for (const char c : text) {
        // A signed char would put UTF-8 bytes below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        line += (byte < 0x20 || byte == 0x7f) ? '?' : c;
    }
    line += '\n';
    err << line << std::flush;
}

} // namespace zav
