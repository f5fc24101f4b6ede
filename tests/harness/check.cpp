#include "harness/check.hpp"

namespace hook_chain::harness {

void fail(std::string message, FailureKind kind) {
    throw CaseFailure(std::move(message), kind);
}

void fail_setup(std::string_view description) {
    fail("setup failed: " + std::string(description), FailureKind::setup);
}

void fail_start(std::string message) {
    fail(std::move(message), FailureKind::start);
}

std::string equality_report(std::string_view left, std::string_view right, const Message* message) {
    std::string out = "assertion `left == right` failed";
    if (message != nullptr) {
        out += ": ";
        out += message->str();
    }
    out += "\n  left: ";
    out += left;
    out += "\n right: ";
    out += right;
    return out;
}

} // namespace hook_chain::harness
