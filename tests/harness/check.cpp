#include "harness/check.hpp"

#include "text/text.hpp"

namespace hook_chain::harness {

std::string Message::str() const {
    const Utf8Cut cut = cut_at_utf8_boundary(examined_.text, max_embedded_text);
    std::string out(text_);
    out += cut.kept;
    if (const std::uint64_t left_out = cut.left_out + examined_.left_out; left_out != 0) {
        out += " ... and " + std::to_string(left_out) + " more bytes";
        if (examined_.left_out != 0) {
            out += examined_.left_out_note;
        }
    }
    return out;
}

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
