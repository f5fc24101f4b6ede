// The state of one run of cases that its case threads share with the harness: whether the run
// has been interrupted and by what, and the contexts of the cases that are running.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace hook_chain::harness {

class CaseContext;

class RunControl {
public:
    // `tool_path` is the tool the suite was built to start, handed in by the suite's main.
    explicit RunControl(bool keep_failed_homes = false, std::string tool_path = {})
        : keep_failed_homes_(keep_failed_homes), tool_path_(std::move(tool_path)) {}
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    // The first call records `reason` (e.g. "SIGINT") and `status` (the exit status the run
    // ends with) and ends the children of every running case; later calls do nothing.
    // Returns whether this call was the first.
    bool interrupt(std::string reason, int status) noexcept;
    bool interrupted() const noexcept { return interrupted_.load(std::memory_order_acquire); }
    // Valid once interrupted() is true.
    const std::string& reason() const noexcept { return reason_; }
    int status() const noexcept { return status_; }

    bool keep_failed_homes() const noexcept { return keep_failed_homes_; }
    const std::string& tool_path() const noexcept { return tool_path_; }

    // A case's context from when its case starts until it has ended.
    void attach(CaseContext& context);
    void detach(CaseContext& context) noexcept;

private:
    const bool keep_failed_homes_;
    const std::string tool_path_;
    std::atomic<bool> interrupted_{false};
    std::mutex mutex_; // guards the fields below and the order of interrupt and attach
    std::string reason_;
    int status_ = 0;
    std::vector<CaseContext*> running_;
};

} // namespace hook_chain::harness
