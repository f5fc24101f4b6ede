// Which outside names may become a path component, under the rule of each system: the Windows
// rule is checked here on every system, as a pure function.
#include "names.hpp"

#include <gtest/gtest.h>
#include <string>

namespace zav {
namespace {

struct NameCase {
    std::string name;
    bool posix;   // plain under the POSIX rule
    bool windows; // plain under the Windows rule

    // Shown with control characters as \xNN, so that a failure names the case readably.
    friend void PrintTo(const NameCase& c, std::ostream* os) {
        *os << '"';
        for (const char ch : c.name) {
            const auto byte = static_cast<unsigned char>(ch);
            if (byte < 0x20 || byte == 0x7f) {
                constexpr char digits[] = "0123456789abcdef";
                *os << "\\x" << digits[byte >> 4U] << digits[byte & 0xfU];
            } else {
                *os << ch;
            }
        }
        *os << '"';
    }
};

class PlainName : public ::testing::TestWithParam<NameCase> {};

TEST_P(PlainName, IsAcceptedOnlyWhenPlainUnderEachRule) {
    EXPECT_EQ(is_plain_name(GetParam().name, NameRule::posix), GetParam().posix)
        << "POSIX rule: " << ::testing::PrintToString(GetParam());
    EXPECT_EQ(is_plain_name(GetParam().name, NameRule::windows), GetParam().windows)
        << "Windows rule: " << ::testing::PrintToString(GetParam());
}

TEST(PlainName, FollowsTheRuleOfTheSystemItRunsOn) {
    for (const std::string name : {"agent1", "CON", "a?b", "agent1.", "a/b"}) {
        EXPECT_EQ(is_plain_name(name), is_plain_name(name, host_name_rule())) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, PlainName,
    ::testing::Values(
        // Plain everywhere.
        NameCase{"empty-agent", true, true}, NameCase{"agent.v2_x", true, true},
        NameCase{".hidden", true, true}, NameCase{"\xc3\xa9quipe", true, true},
        NameCase{"Agent1", true, true}, NameCase{"console", true, true},
        NameCase{"con-agent", true, true}, NameCase{"com10", true, true},
        NameCase{"lpt", true, true}, NameCase{"nul_", true, true}, NameCase{"a.con", true, true},
        NameCase{"comx", true, true},
        // Plain nowhere.
        NameCase{"", false, false}, NameCase{".", false, false}, NameCase{"..", false, false},
        NameCase{"../x", false, false}, NameCase{"a/b", false, false},
        NameCase{"/abs", false, false}, NameCase{"a\\b", false, false},
        NameCase{"C:x", false, false}, NameCase{std::string("a\0b", 3), false, false},
        NameCase{"line\nfeed", false, false}, NameCase{"tab\t", false, false},
        NameCase{"del\x7f", false, false},
        // Names that Windows cannot store, or stores as another name: a trailing dot or space
        // is dropped ("agent1." is "agent1"), device names open the device.
        NameCase{"...", true, false}, NameCase{"agent1.", true, false},
        NameCase{"agent1 ", true, false}, NameCase{"a<b", true, false},
        NameCase{"a>b", true, false}, NameCase{"a\"b", true, false}, NameCase{"a|b", true, false},
        NameCase{"a?b", true, false}, NameCase{"a*b", true, false}, NameCase{"CON", true, false},
        NameCase{"con", true, false}, NameCase{"Nul", true, false}, NameCase{"PRN", true, false},
        NameCase{"aux", true, false}, NameCase{"NUL.txt", true, false},
        NameCase{"con.tar.gz", true, false}, NameCase{"nul .txt", true, false},
        NameCase{"COM1", true, false}, NameCase{"com0", true, false}, NameCase{"LPT9", true, false},
        NameCase{"lpt1.log", true, false}, NameCase{"COM\xc2\xb9", true, false},
        NameCase{"lpt\xc2\xb3", true, false}, NameCase{"CONIN$", true, false},
        NameCase{"conout$.x", true, false}));

} // namespace
} // namespace zav
