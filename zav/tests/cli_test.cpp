// The command line: help, version and usage errors.
#include "support/case_name.hpp"
#include "support/temp_home.hpp"
#include "support/zav_run.hpp"

#include <gtest/gtest.h>

namespace zav::testing {
namespace {

// Checks exit codes and which stream the text goes to: help and version succeed on stdout, while a
// malformed command line exits with 2 and prints the usage on stderr. UsageError takes its
// argument lists from UsageCase and also checks that nothing reached the spool.
TEST(Cli, HelpGoesToStdoutAndSucceeds) {
    const Outcome help = run({"--help"}, {});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("usage: zav"), std::string::npos);
    EXPECT_NE(help.out.find("deliver AGENT SENDER"), std::string::npos);
    EXPECT_EQ(help.err, "");
}

TEST(Cli, VersionIsOneLine) {
    const Outcome version = run({"--version"}, {});
    EXPECT_EQ(version.exit_code, 0);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with the prefix.
    EXPECT_EQ(version.out.rfind("zav ", 0), 0U) << version.out;
    EXPECT_EQ(line_count(version.out), 1);
    EXPECT_EQ(version.out.back(), '\n');
}

struct UsageCase {
    const char* name;
    friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
    std::vector<std::string> args;
};

class UsageError : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageError, PrintsUsageOnStderrAndExits2) {
    const TempHome home;
    // Bob is registered and a body is supplied, so that a deliver that overlooked a missing sender
    // or an extra argument could really store something for the last check to find.
    home.register_agent("bob", "s-1");
    const Outcome outcome = run(GetParam().args, env_for(home), "a body that must not land");
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("usage: zav"), std::string::npos) << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(home.agent("bob") / "spool.db"));
}

INSTANTIATE_TEST_SUITE_P(
    Cli, UsageError,
    ::testing::Values(UsageCase{"NoArguments", {}}, UsageCase{"UnknownCommand", {"send"}},
                      UsageCase{"DeliverWithoutArguments", {"deliver"}},
                      UsageCase{"DeliverWithoutSender", {"deliver", "bob"}},
                      UsageCase{"DeliverWithExtraArgument", {"deliver", "bob", "alice", "x"}}),
    CaseName{});

} // namespace
} // namespace zav::testing
