/*
 * Pins down the text and the source line that a failed check reports. failure_of and location_of
 * run a check passed as a lambda, catch the CaseFailure it throws and return its message or its
 * place, so that the tests compare plain strings. The location tests take their expected lines
 * from `__LINE__` plus or minus a fixed number, so adding or removing a line between the two, or
 * reformatting the calls, breaks them.
 */
#include "harness/check.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace hook_chain::harness {
namespace {

// Catches CaseFailure alone; any other exception goes on to the test framework. A check that
// passes is recorded as a test failure here, and the empty string returned then differs from the
// expected message as well.
template <typename F> std::string failure_of(F&& check) {
    try {
        check();
    } catch (const CaseFailure& failure) {
        return failure.message();
    }
    ADD_FAILURE() << "the check did not fail";
    return {};
}

TEST(Checks, PlainTestNamesTheCondition) {
    EXPECT_EQ(failure_of([] { check_plain(false, "!perch.join(\".idle-ready\").exists()"); }),
              "assertion failed: !perch.join(\".idle-ready\").exists()");
    EXPECT_NO_THROW(check_plain(true, "x"));
}

TEST(Checks, MessageTestAppendsTheExaminedTextUnchanged) {
    EXPECT_EQ(failure_of([] { check(false, ".idle-ready should be set by hook-idle"); }),
              ".idle-ready should be set by hook-idle");
    // Two spaces follow "got:", one from each part, and the line end stays: the examined text is
    // neither trimmed nor escaped.
    EXPECT_EQ(failure_of([] {
                  check(false, {"x should be empty, got: ", " {}\r\n"});
              }),
              "x should be empty, got:  {}\r\n");
    EXPECT_NO_THROW(check(true, "never shown"));
}

// Up to max_embedded_text the examined text is embedded whole; past it, cut where a character
// starts and followed by the count of what was left out, including what its producer had
// already left out.
TEST(Checks, MessageEmbedsABoundedPartOfTheExaminedTextAndCountsTheRest) {
    const std::string whole(max_embedded_text, 'w');
    // Exactly at the bound nothing is left out, so no count is added.
    EXPECT_EQ(Message("got: ", whole).str(), "got: " + whole);
    EXPECT_EQ(Message("got: ", whole + "0123456789").str(),
              "got: " + whole + " ... and 10 more bytes");
    // The number in Examined counts bytes already lost before the message was made. It is reported
    // even when the text at hand fits, as with the short one below.
    EXPECT_EQ(Message("got: ", Examined{whole, 100}).str(),
              "got: " + whole + " ... and 100 more bytes");
    EXPECT_EQ(Message("got: ", Examined{"short", 7}).str(), "got: short ... and 7 more bytes");
    // A two-byte character across the bound is left out whole.
    const std::string before(max_embedded_text - 1, 'a');
    // The character's first byte would be the last one allowed. The cut moves back before it, so
    // C3, A9 and `z` make three bytes left out.
    EXPECT_EQ(Message("got: ", before + "\xC3\xA9z").str(),
              "got: " + before + " ... and 3 more bytes");
    // One byte cut here and one lost earlier add up to 2.
    EXPECT_EQ(failure_of([&] {
                  check(false, {"x, got: ", Examined{whole + "!", 1}});
              }),
              "x, got: " + whole + " ... and 2 more bytes");
}

TEST(Checks, EqualityReportHasThreeLines) {
    // The extra space before `left` lines its value up with that of `right`.
    EXPECT_EQ(failure_of([] { check_eq(2, 0); }),
              "assertion `left == right` failed\n  left: 2\n right: 0");
    EXPECT_EQ(failure_of([] { check_eq(-1073741819, 0, "hook-check should always exit 0"); }),
              "assertion `left == right` failed: hook-check should always exit 0\n"
              "  left: -1073741819\n"
              " right: 0");
    // The examined text brings its own line feed and the report adds another, hence the empty line
    // before the values.
    EXPECT_EQ(failure_of([] {
                  check_eq(1, 0, {"deliver should exit 0, stderr: ", "boom\n"});
              }),
              "assertion `left == right` failed: deliver should exit 0, stderr: boom\n\n"
              "  left: 1\n"
              " right: 0");
    // The two sides may differ in type: an unsigned size compares equal to an int.
    EXPECT_NO_THROW(check_eq(std::size_t{1}, 1));
}

TEST(Checks, SetupFailureNamesTheStep) {
    EXPECT_EQ(failure_of([] { fail_setup("create directory /x/.claude: Permission denied"); }),
              "setup failed: create directory /x/.claude: Permission denied");
}

// The counterpart of failure_of for the place of a failure, with the same handling of a check that
// passes.
template <typename F> std::string location_of(F&& check) {
    try {
        check();
    } catch (const CaseFailure& failure) {
        return location_text(failure.where());
    }
    ADD_FAILURE() << "the check did not fail";
    return {};
}

// The expected path is spelled out relative to the source root, so moving or renaming this source
// means changing it here.
std::string here(unsigned line) {
    return "tests/unit/check_test.cpp:" + std::to_string(line);
}

// A fixture as the fixtures are written: it marks its caller's line and fails deep inside.
void fixture_step(SourceLocation where = SourceLocation::current()) {
    // Has to be a named local: it marks the caller's line for as long as it lives, and fail_setup
    // must run within that time.
    const CallSite site(where);
    fail_setup("create directory /x: Permission denied");
}
void outer_fixture(SourceLocation where = SourceLocation::current()) {
    const CallSite site(where);
    // This call hands fixture_step the line it stands on, yet the mark set just above is the one
    // reported.
    fixture_step();
}

TEST(Checks, EachFailurePointsAtItsLineRelativeToTheSourceRoot) {
    // Names the line directly below, so the check must stay there.
    const unsigned plain = __LINE__ + 1;
    EXPECT_EQ(location_of([] { check_plain(false, "x"); }), here(plain));
    const unsigned message = __LINE__ + 1;
    EXPECT_EQ(location_of([] { check(false, "m"); }), here(message));
    const unsigned equal = __LINE__ + 1;
    EXPECT_EQ(location_of([] { check_eq(1, 0); }), here(equal));
    const unsigned equal_message = __LINE__ + 1;
    EXPECT_EQ(location_of([] { check_eq(1, 0, "m"); }), here(equal_message));
    const unsigned failed = __LINE__ + 1;
    EXPECT_EQ(location_of([] { fail("m"); }), here(failed));
}

// Gives a condition that is false when it runs and that has an argument to build first.
bool never(const std::string&) {
    return false;
}

// A check whose call spans several lines points at its first, the line of its name, whichever
// compiler built it. (Outside a test macro, which gives its arguments the macro's line.)
TEST(Checks, ACheckOverSeveralLinesPointsAtItsFirstLine) {
    const auto one_condition = [] {
        check(never(std::string("a text that the check examines") + " and more") || false,
              "a message long enough to stand on the line after the condition");
    };
    // Three lines up is the line with `check(`; the rest of the call and the closing brace lie
    // between.
    const unsigned condition = __LINE__ - 3;
    const auto examined = [] {
        check(never(std::string("a text that the check examines") + " and more"),
              {"a message that ends in what was examined, got: ", "the text that was examined"});
    };
    const unsigned message = __LINE__ - 3;
    const auto equal = [] {
        check_eq(static_cast<int>(std::string("a text that the check measures, and more").size()),
                 3, "a message long enough to stand on the line after the values");
    };
    const unsigned values = __LINE__ - 3;
    const auto path = [] {
        // Nothing exists under this path, so the condition is false without any set-up.
        const std::filesystem::path perch = "/nonexistent/perch";
        check(std::filesystem::exists(perch / ".has-messages"),
              ".has-messages sentinel should be cleared after hook-check drain");
    };
    // Still three lines up, as the count goes to the `check` call and not to the start of the
    // lambda.
    const unsigned path_line = __LINE__ - 3;
    EXPECT_EQ(location_of(path), here(path_line));
    EXPECT_EQ(location_of(one_condition), here(condition));
    EXPECT_EQ(location_of(examined), here(message));
    EXPECT_EQ(location_of(equal), here(values));
}

TEST(Checks, AFixtureFailurePointsAtTheCaseLineThatCalledTheFixture) {
    const unsigned direct = __LINE__ + 1;
    EXPECT_EQ(location_of([] { fixture_step(); }), here(direct));
    // The outermost call site holds: a fixture calling another still names the case's line.
    const unsigned nested = __LINE__ + 1;
    EXPECT_EQ(location_of([] { outer_fixture(); }), here(nested));
    // Once the fixture has returned, a check points at itself again.
    const auto fixture_then_check = [] {
        // The fixture leaves by an exception that location_of swallows, so its mark has to be
        // undone by unwinding, not by a normal return.
        static_cast<void>(location_of([] { fixture_step(); }));
        check(false, "m");
    };
    const unsigned after = __LINE__ - 2;
    EXPECT_EQ(location_of(fixture_then_check), here(after));
}

TEST(Checks, ALocationOutsideTheSourceRootKeepsItsPathWithForwardSlashes) {
    EXPECT_EQ(location_text({"C:\\elsewhere\\case.cpp", 7}), "C:/elsewhere/case.cpp:7");
    // Without a file name there is no place to give, and not even ":0" is printed.
    EXPECT_EQ(location_text({"", 0}), "");
}

} // namespace
} // namespace hook_chain::harness
