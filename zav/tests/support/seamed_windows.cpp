/*
 * Runs a body on a thread with a chosen stack size and hands back its result or exception; a file
 * size limit is always refused.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX

#include "support/seamed.hpp"

#include <stdexcept>
#include <system_error>
#include <windows.h>

namespace zav::testing {

namespace {

DWORD WINAPI run_task(void* argument) {
    static_cast<StackTask*>(argument)->run();
    return 0;
}

} // namespace

int run_on_stack(std::size_t bytes, const std::function<int()>& body) {
    StackTask task{&body, 0, nullptr};
    // Without the flag, `bytes` would set the initial commit, not the reserved size that bounds
    // the stack.
    const HANDLE thread =
        CreateThread(nullptr, bytes, &run_task, &task, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        throw std::runtime_error("CreateThread: " +
                                 std::system_category().message(static_cast<int>(GetLastError())));
    }
    // The thread writes into `task` on this frame, so it must end first.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return task.outcome();
}

bool limit_file_size(std::uint64_t /*bytes*/) {
    return false; // Windows has no limit on the size of a process's files
}

} // namespace zav::testing
