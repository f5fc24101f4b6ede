// What the seamed zav (seamed_main.cpp) needs from the system beyond the standard library:
// seamed_posix.cpp and seamed_windows.cpp hold the two implementations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>

namespace zav::testing {

// Runs `body` on a thread of its own whose stack holds `bytes`, and returns what it returned
// (rethrowing what it threw). Throws std::runtime_error when no such thread can be started.
int run_on_stack(std::size_t bytes, const std::function<int()>& body);

// What run_on_stack's thread runs: the body, its result or what it threw.
struct StackTask {
    const std::function<int()>* body;
    int result = 0;
    std::exception_ptr failure;

    void run() noexcept {
        try {
            result = (*body)();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The body's result, or what it threw thrown again.
    int outcome() const {
        if (failure) {
            std::rethrow_exception(failure);
        }
        return result;
    }
};

// Makes every write that would take a file of this process past `bytes` fail (as on a full
// disk) instead of ending the process. False where the system has no such limit.
bool limit_file_size(std::uint64_t bytes);

} // namespace zav::testing
