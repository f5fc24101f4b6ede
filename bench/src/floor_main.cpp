// bench_floor chain | spread THREADS | integrity THREADS: the floors of the suite figures
// (floor_runs.hpp) and of the integrity figure (integrity_floor.hpp).
// Exits 0 when every tool run exited 0.
#include "floor_runs.hpp"
#include "integrity_floor.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

int main(int argc, char** argv) {
    // Writing to a pipe whose reader has gone then fails with EPIPE instead of ending the process
    // before it can return an exit code.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string tool = BENCH_ZAV_EXE;
    try {
        const std::string_view mode = argc >= 2 ? argv[1] : "";
        if (mode == "chain") {
            return bench::chain_floor(tool) ? 0 : 1;
        }
        if (mode == "spread" && argc >= 3) {
            // strtol gives 0 for text that is no number, so "abc", "0" and "-4" all fall back to
            // one thread below, while "8x" still counts as 8.
            const long threads = std::strtol(argv[2], nullptr, 10);
            return bench::spread_floor(tool, threads > 0 ? static_cast<unsigned>(threads) : 1) ? 0
                                                                                               : 1;
        }
        if (mode == "integrity" && argc >= 3) {
            const long threads = std::strtol(argv[2], nullptr, 10);
            return bench::integrity_floor(tool, threads > 0 ? static_cast<unsigned>(threads) : 1)
                       ? 0
                       : 1;
        }
        // Reached without a mode, with an unknown one, or when THREADS is left out; exit code 2
        // keeps this apart from the 1 of a failed run.
        std::fputs("usage: bench_floor chain | spread THREADS | integrity THREADS\n", stderr);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_floor: %s\n", e.what());
        return 1;
    }
}
