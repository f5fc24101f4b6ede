// The observer's hold on a child, shared by both platform files of the process layer.
#pragma once

#include "process/process.hpp"

#include <utility>

namespace hook_chain::process {

// Holds the observer from the child's start until the child has exited, or the run failed.
class Watch {
public:
    // Tells the observer that `child` has started. If the observer throws, nobody could end the
    // child later: it is ended now, while its group is still its own, `wait_ended` waits for it,
    // and the exception goes on.
    template <typename WaitEnded>
    Watch(ChildObserver* observer, const RunningProcess& child, WaitEnded&& wait_ended) {
        if (observer == nullptr) {
            return;
        }
        try {
            observer->child_started(child);
        } catch (...) {
            child.end();
            wait_ended();
            throw;
        }
        observer_ = observer;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { release(); }

    // The child has exited (and is not reaped yet): from now on nobody may end it.
    void release() noexcept {
        if (observer_ != nullptr) {
            std::exchange(observer_, nullptr)->child_done();
        }
    }

private:
    ChildObserver* observer_ = nullptr;
};

} // namespace hook_chain::process
