// A suite of one case that presses Ctrl-C on its own console while it waits for a "child".
// .ci/windows runs it under Wine on a terminal (a console event needs one) and checks that the
// harness's console handler cut the case short, wrote the JUnit report and ended the run with
// STATUS_CONTROL_C_EXIT. Arguments are passed to the harness (e.g. --junit PATH).
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "harness/run_cases.hpp"

#include <condition_variable>
#include <mutex>
#include <windows.h>

namespace {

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
    hook_chain::harness::stop_if_interrupted();
    hook_chain::harness::fail("no console event reached the harness");
}

const hook_chain::harness::CaseDescriptor registry[] = {
    {"ctrl_c", "unit", 1, 4, 1, 10, false, false, hook_chain::harness::CaseKind::unit,
     presses_ctrl_c},
};

} // namespace

int main(int argc, char** argv) {
    return hook_chain::harness::main("console_event_probe", registry, "", argc, argv);
}
