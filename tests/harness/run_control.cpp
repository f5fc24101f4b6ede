/*
 * Records a run's first interrupt and passes it to the contexts attached at that moment.
 */
#include "harness/run_control.hpp"

#include "harness/case_context.hpp"

#include <algorithm>

namespace hook_chain::harness {

bool RunControl::interrupt(std::string reason, int status) noexcept {
    std::lock_guard lock(mutex_);
    if (interrupted_.load(std::memory_order_relaxed)) {
        return false;
    }
    reason_ = std::move(reason);
    status_ = status;
    // Stored after both writes, so a thread that reads true through interrupted() also sees them.
    interrupted_.store(true, std::memory_order_release);
    // detach takes the same lock, so no context leaves the list during this loop.
    for (CaseContext* context : running_) {
        context->end_children();
    }
    return true;
}

void RunControl::attach(CaseContext& context) {
    std::lock_guard lock(mutex_);
    running_.push_back(&context);
}

void RunControl::detach(CaseContext& context) noexcept {
    std::lock_guard lock(mutex_);
    std::erase(running_, &context);
}

} // namespace hook_chain::harness
