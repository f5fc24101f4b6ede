// The helper program that the runner figures start in place of the tool.
//   bench_helper hook-idle          does nothing and exits 0 (the trivial program)
//   bench_helper flood [MIB [blank]] writes MIB MiB (default 256) of text lines to standard
//                                   output and as much to standard error, interleaved in
//                                   64 KiB writes, then exits 0; with `blank` the lines are
//                                   white space only (spaces, tabs, line feeds), which the
//                                   runner must judge to the last byte
//   bench_helper ANYTHING ELSE      with BENCH_HELPER_FLOOD_MIB set, floods as `flood` does
//                                   (the tool of the flood figure's suite: every run of every
//                                   case floods); without it, as hook-idle
// Only the C library's system call wrappers are used, so that starting it costs no more than
// starting any trivial program.
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr std::size_t chunk = 64 * 1024;
constexpr std::size_t line = 128; // 127 printable ASCII characters and a line feed

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int flood(std::size_t mebibytes, bool blank) {
    static std::array<char, chunk> text;
    for (std::size_t i = 0; i < chunk; ++i) {
        if (i % line == line - 1) {
            text[i] = '\n';
        } else if (blank) {
            text[i] = (i % 16 == 15) ? '\t' : ' ';
        } else {
            text[i] = static_cast<char>('!' + (i * 7 + i / line) % 94);
        }
    }
    const std::size_t chunks = mebibytes * 1024 * 1024 / chunk;
    for (std::size_t i = 0; i < chunks; ++i) {
        if (!write_all(1, text.data(), chunk) || !write_all(2, text.data(), chunk)) {
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "flood") == 0) {
        const long mib = argc >= 3 ? std::strtol(argv[2], nullptr, 10) : 256;
        const bool blank = argc >= 4 && std::strcmp(argv[3], "blank") == 0;
        return flood(mib > 0 ? static_cast<std::size_t>(mib) : 256, blank);
    }
    if (const char* mib = std::getenv("BENCH_HELPER_FLOOD_MIB")) {
        const long value = std::strtol(mib, nullptr, 10);
        return flood(value > 0 ? static_cast<std::size_t>(value) : 256, false);
    }
    return 0;
}
