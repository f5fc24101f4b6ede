// Which outside names may become a path component.
#include "names.hpp"

#include <gtest/gtest.h>
#include <string>

namespace zav {
namespace {

struct NameCase {
    std::string name;
    bool plain;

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

TEST_P(PlainName, IsAcceptedOnlyWhenPlain) {
    EXPECT_EQ(is_plain_name(GetParam().name), GetParam().plain)
        << ::testing::PrintToString(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Names, PlainName,
    ::testing::Values(NameCase{"empty-agent", true}, NameCase{"agent.v2_x", true},
                      NameCase{".hidden", true}, NameCase{"...", true},
                      NameCase{"\xc3\xa9quipe", true}, NameCase{"", false}, NameCase{".", false},
                      NameCase{"..", false}, NameCase{"../x", false}, NameCase{"a/b", false},
                      NameCase{"/abs", false}, NameCase{"a\\b", false}, NameCase{"C:x", false},
                      NameCase{std::string("a\0b", 3), false}, NameCase{"line\nfeed", false},
                      NameCase{"tab\t", false}, NameCase{"del\x7f", false}));

} // namespace
} // namespace zav
