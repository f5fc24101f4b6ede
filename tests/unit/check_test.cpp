#include "harness/check.hpp"

#include <gtest/gtest.h>

namespace hook_chain::harness {
namespace {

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
    EXPECT_EQ(failure_of([] {
                  check(false, {"x should be empty, got: ", " {}\r\n"});
              }),
              "x should be empty, got:  {}\r\n");
    EXPECT_NO_THROW(check(true, "never shown"));
}

TEST(Checks, EqualityReportHasThreeLines) {
    EXPECT_EQ(failure_of([] { check_eq(2, 0); }),
              "assertion `left == right` failed\n  left: 2\n right: 0");
    EXPECT_EQ(failure_of([] { check_eq(-1073741819, 0, "hook-check should always exit 0"); }),
              "assertion `left == right` failed: hook-check should always exit 0\n"
              "  left: -1073741819\n"
              " right: 0");
    EXPECT_EQ(failure_of([] {
                  check_eq(1, 0, {"deliver should exit 0, stderr: ", "boom\n"});
              }),
              "assertion `left == right` failed: deliver should exit 0, stderr: boom\n\n"
              "  left: 1\n"
              " right: 0");
    EXPECT_NO_THROW(check_eq(std::size_t{1}, 1));
}

TEST(Checks, SetupFailureNamesTheStep) {
    EXPECT_EQ(failure_of([] { fail_setup("create directory /x/.claude: Permission denied"); }),
              "setup failed: create directory /x/.claude: Permission denied");
}

} // namespace
} // namespace hook_chain::harness
