// The end of a run with a held output, shared by both platform files of the process layer.
#pragma once

#include "process/process.hpp"

namespace hook_chain::process {

// Tells a held output's hold, when the run is over however it ended, that no first byte is
// coming any more: whoever waits for one is not kept waiting for ever.
class HoldNotice {
public:
    explicit HoldNotice(const StandardOutput& output)
        : hold_(output.kind == StandardOutput::Kind::held ? output.hold : nullptr) {}
    HoldNotice(const HoldNotice&) = delete;
    HoldNotice& operator=(const HoldNotice&) = delete;
    ~HoldNotice() {
        if (hold_ != nullptr) {
            hold_->note_output();
        }
    }

private:
    OutputHold* hold_;
};

} // namespace hook_chain::process
