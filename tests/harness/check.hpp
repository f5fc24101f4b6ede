// The three forms of test a case makes, and the exception that aborts a case.
//
// A failed check throws CaseFailure. Case code never catches it: the harness does, records the
// case as failed with the message, and the case's resources are released as it unwinds.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace hook_chain::harness {

// What kind of step failed: a check of the tool's outcome, a step that prepares or observes a
// run (files, the database, the runner's pipes), or the start of the tool itself.
enum class FailureKind { assertion, setup, start };

// Deliberately not a std::exception, so that no generic handler in case or fixture code can
// swallow an abort.
class CaseFailure {
public:
    explicit CaseFailure(std::string message, FailureKind kind = FailureKind::assertion)
        : message_(std::move(message)), kind_(kind) {}
    const std::string& message() const noexcept { return message_; }
    // Hands the message over without a copy (a message can hold a whole tool output).
    std::string take_message() noexcept { return std::move(message_); }
    FailureKind kind() const noexcept { return kind_; }

private:
    std::string message_;
    FailureKind kind_;
};

// A text that a check examined, and how many more bytes it had that its producer did not keep
// (the runner keeps a bounded part of each output of a tool), with what the producer knows of
// those bytes, if anything, e.g. " (not only white space)".
struct Examined {
    std::string_view text;
    std::uint64_t left_out = 0;
    std::string_view left_out_note = {};
};

// How much of an examined text a failure message embeds: every output a hook sanely answers
// with is shown whole, while a tool that floods its output costs each report (console and
// JUnit alike) a bounded part of it.
inline constexpr std::size_t max_embedded_text = std::size_t{1} << 20;

// A failure message, formed only when the check fails: a fixed text, and optionally the text
// that was examined appended to it unchanged (for messages that end in "got: "); past
// max_embedded_text, cut where a character starts and followed by " ... and N more bytes",
// N counting what its producer left out as well, and then by the producer's note on it.
class Message {
public:
    Message(const char* text) : text_(text) {}
    Message(std::string_view text) : text_(text) {}
    Message(std::string_view text, std::string_view examined) : text_(text), examined_{examined} {}
    Message(std::string_view text, Examined examined) : text_(text), examined_(examined) {}

    std::string str() const;

private:
    std::string_view text_;
    Examined examined_;
};

[[noreturn]] void fail(std::string message, FailureKind kind = FailureKind::assertion);

// Aborts with "setup failed: " and the description of what failed, e.g.
// "create directory /tmp/x/.claude: Permission denied".
[[noreturn]] void fail_setup(std::string_view description);

// Aborts with exactly the message, as a program that could not be started.
[[noreturn]] void fail_start(std::string message);

// Plain test: fails with "assertion failed: " and the condition's text as given.
inline void check_plain(bool condition, std::string_view condition_text) {
    if (!condition) {
        fail("assertion failed: " + std::string(condition_text));
    }
}

// Test with a message: fails with exactly the message.
inline void check(bool condition, const Message& message) {
    if (!condition) {
        fail(message.str());
    }
}

std::string equality_report(std::string_view left, std::string_view right, const Message* message);

// Equality test of a found value (left) and an expected value (right), with or without a
// message: fails with the three-line report.
template <std::integral L, std::integral R> void check_eq(L left, R right) {
    if (!std::cmp_equal(left, right)) {
        fail(equality_report(std::to_string(left), std::to_string(right), nullptr));
    }
}

template <std::integral L, std::integral R> void check_eq(L left, R right, const Message& message) {
    if (!std::cmp_equal(left, right)) {
        fail(equality_report(std::to_string(left), std::to_string(right), &message));
    }
}

} // namespace hook_chain::harness
