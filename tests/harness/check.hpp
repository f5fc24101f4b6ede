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
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace hook_chain::harness {

// Where a check or a call of a fixture stands in the source: the file as the compiler was given
// it and the line. std::source_location where the standard library has it; a library without
// it (libc++ 14, libstdc++ under Clang 14) gets the same from the builtins that
// std::source_location is made of, which GCC, Clang and MSVC all have.
struct SourceLocation {
    const char* file = "";
    unsigned line = 0;

#if defined(__cpp_lib_source_location)
    static constexpr SourceLocation
    current(std::source_location where = std::source_location::current()) noexcept {
        return {where.file_name(), static_cast<unsigned>(where.line())};
    }
#else
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            unsigned line = __builtin_LINE()) noexcept {
        return {file, line};
    }
#endif
};

// "tests/hook_chain/FILE.cpp:LINE": the file relative to the project's source root, with
// forward slashes on every platform; "" for a location that is not known.
std::string location_text(const SourceLocation& where);

// Marks the case's line that calls a fixture or the runner, for the guard's lifetime: a failure
// raised beneath it, however deep in the fixture, points at that line, where the case's author
// looks. Each public fixture and runner function makes one from its caller's location; the
// outermost one of the thread holds, so that a fixture calling another still names the case's
// line.
class CallSite {
public:
    explicit CallSite(SourceLocation where) noexcept;
    CallSite(const CallSite&) = delete;
    CallSite& operator=(const CallSite&) = delete;
    ~CallSite();

private:
    bool outermost_;
};

// What kind of step failed: a check of the tool's outcome, a step that prepares or observes a
// run (files, the database, the runner's pipes), or the start of the tool itself.
enum class FailureKind { assertion, setup, start };

// Deliberately not a std::exception, so that no generic handler in case or fixture code can
// swallow an abort.
class CaseFailure {
public:
    explicit CaseFailure(std::string message, FailureKind kind = FailureKind::assertion,
                         SourceLocation where = {})
        : message_(std::move(message)), kind_(kind), where_(where) {}
    const std::string& message() const noexcept { return message_; }
    // Hands the message over without a copy (a message can hold a whole tool output).
    std::string take_message() noexcept { return std::move(message_); }
    FailureKind kind() const noexcept { return kind_; }
    // The check that failed, or the case's line that called the fixture or runner that did.
    const SourceLocation& where() const noexcept { return where_; }

private:
    std::string message_;
    FailureKind kind_;
    SourceLocation where_;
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

// Aborts the case with the message. The failure points at `where`, or at the case's line of
// the outermost CallSite when one is active.
[[noreturn]] void fail(std::string message, FailureKind kind = FailureKind::assertion,
                       SourceLocation where = SourceLocation::current());

// Aborts with "setup failed: " and the description of what failed, e.g.
// "create directory /tmp/x/.claude: Permission denied".
[[noreturn]] void fail_setup(std::string_view description,
                             SourceLocation where = SourceLocation::current());

// Aborts with exactly the message, as a program that could not be started.
[[noreturn]] void fail_start(std::string message, SourceLocation where = SourceLocation::current());

// Plain test: fails with "assertion failed: " and the condition's text as given.
inline void check_plain(bool condition, std::string_view condition_text,
                        SourceLocation where = SourceLocation::current()) {
    if (!condition) {
        fail("assertion failed: " + std::string(condition_text), FailureKind::assertion, where);
    }
}

// Test with a message: fails with exactly the message.
inline void check(bool condition, const Message& message,
                  SourceLocation where = SourceLocation::current()) {
    if (!condition) {
        fail(message.str(), FailureKind::assertion, where);
    }
}

std::string equality_report(std::string_view left, std::string_view right, const Message* message);

// Equality test of a found value (left) and an expected value (right), with or without a
// message: fails with the three-line report.
template <std::integral L, std::integral R>
void check_eq(L left, R right, SourceLocation where = SourceLocation::current()) {
    if (!std::cmp_equal(left, right)) {
        fail(equality_report(std::to_string(left), std::to_string(right), nullptr),
             FailureKind::assertion, where);
    }
}

template <std::integral L, std::integral R>
void check_eq(L left, R right, const Message& message,
              SourceLocation where = SourceLocation::current()) {
    if (!std::cmp_equal(left, right)) {
        fail(equality_report(std::to_string(left), std::to_string(right), &message),
             FailureKind::assertion, where);
    }
}

} // namespace hook_chain::harness
