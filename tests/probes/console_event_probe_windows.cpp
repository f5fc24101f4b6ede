// A suite of one case that presses Ctrl-C on its own console while it waits for a "child", and
// twice more once the harness has ended that child, as a hurried user does while the run ends.
// .ci/windows runs it under Wine on a terminal (a console event needs one) and checks that the
// harness's console handler cut the case short, wrote the whole JUnit report and ended the run
// with STATUS_CONTROL_C_EXIT, and prints how many presses the handler saw. Arguments are passed to
// the harness (e.g. --junit PATH).
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "harness/host.hpp"
#include "harness/run_cases.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <windows.h>

namespace {

// How many Ctrl-C the case presses in all.
constexpr unsigned presses = 3;

void presses_ctrl_c() {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    {
        hook_chain::harness::RunningChild child("pid 0: console event probe", [&] {
            std::lock_guard lock(mutex);
            ended = true;
            cv.notify_all();
        });
        ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        std::unique_lock lock(mutex);
        // Not ended within the time: the event never came, and the case fails as such.
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended; });
    }
    if (ended) {
        // The run is ending: the later presses reach the handler before the case unwinds.
        for (unsigned i = 1; i < presses; ++i) {
            ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (hook_chain::harness::interrupts_received() < presses &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    hook_chain::harness::stop_if_interrupted();
    hook_chain::harness::fail("no console event reached the harness");
}

const hook_chain::harness::CaseDescriptor registry[] = {
    {"ctrl_c", "unit", 1, 4, 1, 10, false, false, hook_chain::harness::CaseKind::unit,
     presses_ctrl_c},
};

} // namespace

int main(int argc, char** argv) {
    const int status = hook_chain::harness::main("console_event_probe", registry, "", argc, argv);
    // Last, after the summary: how many presses the handler saw.
    std::printf("console events received: %u\n", hook_chain::harness::interrupts_received());
    return status;
}
