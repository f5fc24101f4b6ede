// The state a hook-check of the latency figures runs in: a home with one registered agent whose
// session is already in the session cache and whose spool exists, with `pending` messages
// waiting (none: every message delivered already).
#pragma once

#include "child_run.hpp"
#include "direct_home.hpp"

namespace bench {

class LatencyHome {
public:
    LatencyHome(const std::string& tool, int pending);

    // The hook-check run, as the assistant starts it.
    const ChildCommand& hook_check() const noexcept { return command_; }
    // Makes every message pending again (between runs of a busy spool).
    void refill() const;

private:
    DirectHome home_;
    std::string perch_;
    ChildCommand command_;
};

} // namespace bench
