/*
 * Holds the child helpers that need no system call of their own. The environment builders only
 * return variables, which take effect once they are part of a ChildPlan's env. Stalling is a
 * handshake over one file: await_stall polls for it, and the test later removes it.
 */
#include "support/child.hpp"
#include "support/temp_home.hpp"
#include "utf8_path.hpp"

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

namespace zav::testing {

Env stalled_at(const std::string& moment, const std::filesystem::path& signal) {
    return {{"ZAV_TEST_STALL_AT", moment}, {"ZAV_TEST_STALL_SIGNAL", path_to_utf8(signal)}};
}

void await_stall(Child& child, const std::filesystem::path& signal) {
    std::error_code ec;
    // The error_code overload turns a failed look into "not there yet", so the loop polls on
    // instead of throwing.
    while (!std::filesystem::exists(signal, ec)) {
        // ended() keeps the exit code it finds, so the wait() below returns without blocking.
        if (child.ended()) {
            throw std::runtime_error("the child ended (exit " + std::to_string(child.wait()) +
                                     ") without stalling at its moment");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

Env stack_of(std::size_t bytes) {
    return {{"ZAV_TEST_STACK", std::to_string(bytes)}};
}

Env file_size_limit(std::uint64_t bytes) {
    return {{"ZAV_TEST_FILE_SIZE_LIMIT", std::to_string(bytes)}};
}

Outcome run_child(const std::vector<std::string>& args, const Env& env, const std::string& input,
                  const std::filesystem::path& scratch, Program program) {
    // A random stem keeps runs that share a scratch directory apart.
    const std::string stem = "child-" + std::to_string(std::random_device{}());
    ChildPlan plan{args,
                   env,
                   scratch / (stem + ".in"),
                   Output::file,
                   scratch / (stem + ".out"),
                   scratch / (stem + ".err"),
                   program};
    write_text(plan.input, input);
    Child child(plan);
    Outcome outcome;
    // The files are read only after the end, when the output is complete.
    outcome.exit_code = child.wait();
    outcome.out = read_text(plan.output);
    outcome.err = read_text(plan.errors);
    return outcome;
}

} // namespace zav::testing
