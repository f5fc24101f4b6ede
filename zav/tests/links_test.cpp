// Links planted where zav writes: in an agent's directory, at the session cache, or the agent's
// directory itself. zav never writes through one; the link's target stays as it was.
#include "support/case_name.hpp"
#include "support/spool_rows.hpp"
#include "support/temp_home.hpp"
#include "support/zav_run.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <system_error>

namespace zav::testing {
namespace {

namespace fs = std::filesystem;

// Every entry under `root` with its content ("<dir>" for a directory).
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).generic_string();
        entries[name] = entry.is_directory() ? "<dir>" : read_text(entry.path());
    }
    return entries;
}

enum class Target { missing_file, empty_file, agent_directory };

struct LinkCase {
    const char* name;
    friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
    std::string planted; // the path under the registry that becomes a link
    Target target;
    std::vector<std::string> command;
    std::string session; // for the hooks
};

class PlantedLink : public ::testing::TestWithParam<LinkCase> {
protected:
    // Plants the case's link, pointing outside the registry; the error when this system cannot
    // make one.
    std::error_code plant() const {
        const LinkCase& c = GetParam();
        fs::create_directories(outside);
        const fs::path link = home.registry() / c.planted;
        std::error_code ec;
        switch (c.target) {
        case Target::missing_file:
            fs::create_symlink(target, link, ec);
            break;
        case Target::empty_file:
            write_text(target, "");
            fs::create_symlink(target, link, ec);
            break;
        case Target::agent_directory:
            // The agent's whole directory moved outside, a link left in its place.
            fs::rename(link, target);
            fs::create_directory_symlink(target, link, ec);
            break;
        }
        return ec;
    }

    TempHome home;
    fs::path bob = home.register_agent("bob", "s-bob");
    fs::path outside = home.path() / "outside";
    fs::path target = outside / "target";
};

TEST_P(PlantedLink, IsNeverWrittenThrough) {
    const LinkCase& c = GetParam();
    if (const std::error_code ec = plant()) {
        GTEST_SKIP() << "this system cannot make a link here: " << ec.message();
    }
    const std::map<std::string, std::string> before = snapshot(outside);

    const Outcome outcome = run(c.command, env_for(home, c.session), "hello");

    EXPECT_EQ(snapshot(outside), before) << "the link's target was changed: " << outcome.err;
    if (c.command.front() == "deliver") {
        // Refused: nothing stored, so the sender may retry once the link is gone.
        EXPECT_NE(outcome.exit_code, 0);
        EXPECT_TRUE(stored_rows(bob / "spool.db").empty());
    } else {
        EXPECT_EQ(outcome.exit_code, 0) << "a hook never fails the assistant's session";
    }
    EXPECT_LE(line_count(outcome.err), 1) << outcome.err;
    if (c.planted != ".session-cache") {
        EXPECT_NE(outcome.err.find("link"), std::string::npos) << outcome.err;
    }
}

const std::vector<std::string> deliver{"deliver", "bob", "alice"};
const std::vector<std::string> hook_check{"hook-check"};
const std::vector<std::string> hook_idle{"hook-idle"};

INSTANTIATE_TEST_SUITE_P(
    Links, PlantedLink,
    ::testing::Values(
        LinkCase{"HasMessagesOnDeliver", "bob/.has-messages", Target::missing_file, deliver, ""},
        LinkCase{"IdleReadyOnHookIdle", "bob/.idle-ready", Target::missing_file, hook_idle,
                 "s-bob"},
        LinkCase{"SpoolOnDeliver", "bob/spool.db", Target::empty_file, deliver, ""},
        LinkCase{"SpoolOnHookCheck", "bob/spool.db", Target::empty_file, hook_check, "s-bob"},
        LinkCase{"SpoolJournalOnDeliver", "bob/spool.db-journal", Target::missing_file, deliver,
                 ""},
        LinkCase{"AgentDirectoryOnDeliver", "bob", Target::agent_directory, deliver, ""},
        LinkCase{"AgentDirectoryOnHookCheck", "bob", Target::agent_directory, hook_check, "s-bob"},
        LinkCase{"AgentDirectoryOnHookIdle", "bob", Target::agent_directory, hook_idle, "s-bob"},
        LinkCase{"SessionCacheOnHookIdle", ".session-cache", Target::empty_file, hook_idle,
                 "s-bob"}),
    CaseName{});

} // namespace
} // namespace zav::testing
