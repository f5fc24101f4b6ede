// The sandbox home, agent registration and inbox fixtures, byte for byte.
#include "fixtures/agent_registration.hpp"
#include "fixtures/files.hpp"
#include "fixtures/paths.hpp"
#include "fixtures/platform.hpp"
#include "fixtures/sandbox_home.hpp"
#include "harness/check.hpp"
#include "unit/probe_child_path.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

namespace hook_chain {
namespace {
namespace fs = std::filesystem;

// Checks the home, registration, inbox and file helpers by running them on the real file system
// and comparing exact bytes and directory listings. A test that touches the disk takes a home from
// setup_home(), builds its files under home.path() and leaves deletion of the tree to the end of
// the home's scope. Listings go through entries(), which returns a set, so iteration order does
// not matter and a surplus name fails as surely as a missing one. The message name tests compare
// numbers with text, partly against wide_count_name(), which builds the digits without 64-bit
// nanosecond arithmetic.
std::set<std::string> entries(const fs::path& directory) {
    std::set<std::string> names;
    // The iterator does not descend, so each level of a tree needs its own call; a missing
    // directory throws.
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(to_utf8(entry.path().filename()));
    }
    return names;
}

TEST(SandboxHome, SettingsHoldTheToolPathWithForwardSlashes) {
    // Backslashes must turn into forward slashes, which also spares the JSON any escaping of the
    // path.
    EXPECT_EQ(settings_json(R"(C:\Tools\zav\zav.exe)"),
              R"({"env":{"ZAV":"C:/Tools/zav/zav.exe","LIVE":"C:/Tools/zav/zav.exe live"},)"
              R"("hooks":{}})");
    EXPECT_EQ(settings_json("/opt/zav/bin/zav"),
              R"({"env":{"ZAV":"/opt/zav/bin/zav","LIVE":"/opt/zav/bin/zav live"},"hooks":{}})");
}

TEST(SandboxHome, HoldsExactlyTheAssistantConfiguration) {
    // Declared before the home, so it outlives it: locals are destroyed in reverse order.
    const ProbeCase probe_case;
    const SandboxHome home = setup_home();
    EXPECT_TRUE(home.path().is_absolute());
    EXPECT_EQ(entries(home.path()), std::set<std::string>{".claude"});
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments;
    // a set of one name needs none.
    EXPECT_EQ(entries(home.path() / ".claude"),
              (std::set<std::string>{"LIVE_AGENT_IDS.json", "settings.json"}));
    EXPECT_EQ(read_file(home.path() / ".claude" / "settings.json"),
              settings_json(probe_child_path));
    EXPECT_EQ(read_file(home.path() / ".claude" / "LIVE_AGENT_IDS.json"),
              R"({"ids":[],"last_used":""})");
}

TEST(SandboxHome, HomesMadeAtOnceOnManyThreadsAreDistinct) {
    std::mutex mutex;
    std::set<fs::path> paths;
    // Keeps every home alive until clear(), so that a path freed early cannot be handed out again
    // and pass for a duplicate.
    std::vector<SandboxHome> homes;
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 8; ++i) {
                    // Made outside the lock, so that calls on different threads can overlap.
                    SandboxHome home = setup_home();
                    std::lock_guard lock(mutex);
                    // The path is read before the move on the next line, after which this home may
                    // no longer hold it.
                    paths.insert(home.path());
                    homes.push_back(std::move(home));
                }
            });
        }
        // A joinable std::thread that is destroyed ends the program, and the set may be read
        // without the lock only after the joins.
        for (auto& thread : threads) {
            thread.join();
        }
    }
    // 16 threads times 8 homes; two equal paths would collapse in the set and lower the count.
    EXPECT_EQ(paths.size(), 128u);
    homes.clear();
    for (const auto& path : paths) {
        EXPECT_FALSE(path_exists(path)) << path;
    }
}

TEST(SandboxHome, ReleaseRemovesWhatTheToolWrote) {
    fs::path path;
    {
        const SandboxHome home = setup_home();
        path = home.path();
        make_directories(path / ".qel" / "zavery" / "a" / "deep");
        write_file(path / ".qel" / "zavery" / "a" / "deep" / "f", "x");
        write_file(path / ".qel" / "read-only", "r");
        fs::permissions(path / ".qel" / "read-only", fs::perms::owner_read);
        // On POSIX, unlinking f needs write permission on its directory, so for an ordinary user
        // the removal must first restore it. The permissions are cut last because f could not be
        // created afterwards.
        fs::permissions(path / ".qel" / "zavery" / "a" / "deep",
                        fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(path_exists(path));
}

// The path leaves through the reference because the failing check throws before anything could be
// returned.
void fails_after_setup(fs::path& seen) {
    const SandboxHome home = setup_home();
    seen = home.path();
    harness::check(false, "this check fails");
}

TEST(SandboxHome, FailedCheckStillRemovesTheHome) {
    fs::path seen;
    EXPECT_THROW(fails_after_setup(seen), harness::CaseFailure);
    // An empty path would let the next check pass without proving anything.
    EXPECT_FALSE(seen.empty());
    EXPECT_FALSE(path_exists(seen));
}

TEST(AgentRegistration, InfoJsonIsOneCompactLineInOrder) {
    EXPECT_EQ(info_json("empty-agent", 4242, "test-session-empty-001"),
              R"({"zav_id":"empty-agent","started":"12:00:00 PDT","mode":"listen","pid":4242,)"
              R"("session_id":"test-session-empty-001","state":"listener"})");
}

TEST(AgentRegistration, CreatesThePerchTree) {
    const SandboxHome home = setup_home();
    const fs::path perch = register_agent(home.path(), "empty-agent", "test-session-empty-001");
    EXPECT_EQ(perch, home.path() / ".qel" / "zavery" / "empty-agent");
    EXPECT_EQ(entries(home.path()), (std::set<std::string>{".claude", ".qel"}));
    EXPECT_EQ(entries(home.path() / ".qel"), std::set<std::string>{"zavery"});
    EXPECT_EQ(entries(home.path() / ".qel" / "zavery"), std::set<std::string>{"empty-agent"});
    EXPECT_EQ(entries(perch), (std::set<std::string>{"inbox", "info.json", "ready"}));
    EXPECT_TRUE(entries(perch / "inbox").empty());
    EXPECT_EQ(fs::file_size(perch / "ready"), 0u);
    // register_agent takes no pid, so the record must carry that of this test process.
    EXPECT_EQ(read_file(perch / "info.json"),
              info_json("empty-agent", platform::current_process_id(), "test-session-empty-001"));

    // Registering again keeps what the directories hold and rewrites the record.
    write_file(perch / "inbox" / "1-99999.msg", "m");
    write_file(perch / "info.json", "stale and much longer than the record itself ...........");
    write_file(perch / "ready", "stale");
    // A different session id makes an unchanged record visible.
    EXPECT_EQ(register_agent(home.path(), "empty-agent", "test-session-other"), perch);
    EXPECT_EQ(entries(perch / "inbox"), std::set<std::string>{"1-99999.msg"});
    EXPECT_EQ(read_file(perch / "info.json"),
              info_json("empty-agent", platform::current_process_id(), "test-session-other"));
    EXPECT_EQ(fs::file_size(perch / "ready"), 0u);
}

TEST(AgentRegistration, InboxMessageIsFiftyTwoBytesNamedByTheClock) {
    // 13 bytes of prefix, 11 of sender, 1 newline and 27 of text make 52; no newline follows the
    // text.
    EXPECT_EQ(inbox_message("late-sender", "Late message for idle drain"),
              "__REPLY_TO__:late-sender\nLate message for idle drain");
    EXPECT_EQ(inbox_message_name(0), "0-99999.msg");
    EXPECT_EQ(inbox_message_name(1766198400ull * 1'000'000'000u + 5),
              "1766198400000000005-99999.msg");
    // The largest count has 20 digits; a signed conversion on the way would print -1.
    EXPECT_EQ(inbox_message_name(UINT64_MAX), "18446744073709551615-99999.msg");

    const SandboxHome home = setup_home();
    const fs::path perch = register_agent(home.path(), "idle-drain-agent", "s");
    write_inbox_message(perch, "late-sender", "Late message for idle drain");
    const auto names = entries(perch / "inbox");
    // Fatal on failure, since the next line dereferences begin().
    ASSERT_EQ(names.size(), 1u);
    const std::string name = *names.begin();
    ASSERT_TRUE(name.ends_with("-99999.msg")) << name;
    // The suffix "-99999.msg" is 10 characters long, and the assertion above guarantees that it is
    // there.
    const std::string digits = name.substr(0, name.size() - 10);
    // Nanosecond counts have had 19 digits since 10^18, reached in September 2001.
    EXPECT_GE(digits.size(), 19u);
    EXPECT_NE(digits[0], '0');
    EXPECT_TRUE(
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }));
    const std::string content = read_file(perch / "inbox" / name);
    EXPECT_EQ(content.size(), 52u);
    EXPECT_EQ(content, "__REPLY_TO__:late-sender\nLate message for idle drain");
}

// The name as a count wider than 64 bits gives it: the decimal digits of
// whole * 10^9 + fraction, here the digits of `whole`, then the fraction's nine, with the
// leading zeros dropped.
std::string wide_count_name(std::chrono::seconds whole, std::chrono::nanoseconds fraction) {
    std::string fraction_digits = std::to_string(fraction.count());
    if (whole.count() == 0) {
        return fraction_digits + "-99999.msg";
    }
    // Pads to nine places: 1 s and 7 ns give "1" and "000000007", so "1000000007-99999.msg". The
    // fraction must be below 10^9, or the unsigned subtraction wraps.
    fraction_digits.insert(0, 9 - fraction_digits.size(), '0');
    return std::to_string(whole.count()) + fraction_digits + "-99999.msg";
}

TEST(AgentRegistration, MessageNamesMatchTheWideCountFrom1970ToTheEndOf2500) {
    using namespace std::chrono;
    const auto midnight = [](year_month_day day) {
        return duration_cast<seconds>(sys_days{day}.time_since_epoch());
    };
    const seconds end_of_2500 = midnight(year{2501} / January / 1) - seconds{1};
    // The signed 64-bit nanosecond count of many clocks ends at 2262-04-11 23:47:16.854775807.
    const seconds end_of_signed =
        midnight(year{2262} / April / 11) + hours{23} + minutes{47} + seconds{16};
    // The two end_of_signed rows straddle the signed limit: 2^63 - 1, then 2^63.
    const std::pair<seconds, nanoseconds> times[] = {
        {seconds{0}, nanoseconds{0}},
        {seconds{0}, nanoseconds{1}},
        {seconds{0}, nanoseconds{999'999'999}},
        {seconds{1}, nanoseconds{0}},
        {seconds{1}, nanoseconds{7}},
        {end_of_signed, nanoseconds{854'775'807}},
        {end_of_signed, nanoseconds{854'775'808}},
        {end_of_2500, nanoseconds{0}},
        {end_of_2500, nanoseconds{999'999'999}},
    };
    for (const auto& [whole, fraction] : times) {
        EXPECT_EQ(inbox_message_name(nanoseconds_since_1970(whole, fraction)),
                  wide_count_name(whole, fraction))
            << whole.count() << " s + " << fraction.count() << " ns";
    }
    // A literal, so that an error shared by the helper and the code under test would still show.
    EXPECT_EQ(inbox_message_name(nanoseconds_since_1970(end_of_2500, nanoseconds{999'999'999})),
              "16756761599999999999-99999.msg");

    // The last nanosecond the count holds, 2554-07-21 23:34:33.709551615, and past it.
    const seconds last_whole{18'446'744'073};
    EXPECT_EQ(nanoseconds_since_1970(last_whole, nanoseconds{709'551'615}), UINT64_MAX);
    // One nanosecond more overflows in the addition; in the next check the whole seconds alone are
    // already too many.
    EXPECT_THROW(nanoseconds_since_1970(last_whole, nanoseconds{709'551'616}),
                 harness::CaseFailure);
    EXPECT_THROW(nanoseconds_since_1970(last_whole + seconds{1}, nanoseconds{0}),
                 harness::CaseFailure);
    EXPECT_THROW(nanoseconds_since_1970(seconds{-1}, nanoseconds{0}), harness::CaseFailure);
    // The total would fit, but a fraction must stay below one second.
    EXPECT_THROW(nanoseconds_since_1970(seconds{0}, nanoseconds{1'000'000'000}),
                 harness::CaseFailure);
}

TEST(Files, ExistenceAndExtensionCount) {
    const SandboxHome home = setup_home();
    const fs::path dir = home.path() / "inbox";
    make_directories(dir / "5-99999.msg"); // a directory counts too
    for (const char* name : {"1-99999.msg", "x.MSG", ".msg", "noext", "a.msg.txt", "..msg"}) {
        write_file(dir / name, "");
    }
    // Counted are the directory, "1-99999.msg" and "..msg", whose last dot is not its first
    // character. The match is case-sensitive, and ".msg" is a name without an extension.
    EXPECT_EQ(count_entries_with_extension(dir, "msg"), 3u);
    EXPECT_TRUE(path_exists(dir / "5-99999.msg"));
    EXPECT_FALSE(path_exists(dir / "missing"));
    EXPECT_THROW(count_entries_with_extension(dir / "missing", "msg"), harness::CaseFailure);
}

TEST(Files, FailuresNameTheOperationAndPath) {
    const SandboxHome home = setup_home();
    // The first three bytes of a four-byte UTF-8 sequence, cut off by a space. The space also ends
    // the hex escape, which would otherwise swallow the "ca" of "cache".
    write_file(home.path() / "bad", "\xF0\x9F\x98 cache-agent");
    // Caught by hand because EXPECT_THROW would not check the message; FAIL() covers the case
    // where nothing is thrown.
    try {
        read_utf8_file(home.path() / "bad");
        FAIL() << "invalid UTF-8 was accepted";
    } catch (const harness::CaseFailure& failure) {
        EXPECT_EQ(failure.message(), "setup failed: read file " + to_utf8(home.path() / "bad") +
                                         ": stream did not contain valid UTF-8");
    }
    try {
        read_file(home.path() / "missing");
        FAIL() << "reading a missing file succeeded";
    } catch (const harness::CaseFailure& failure) {
        EXPECT_EQ(failure.message(), "setup failed: open file " + to_utf8(home.path() / "missing") +
                                         ": No such file or directory");
    }
    make_directories(home.path() / "dir");
    // Linux lets a directory be opened for reading and fails only at the read, so that error must
    // be reported too.
    EXPECT_THROW(read_utf8_file(home.path() / "dir"), harness::CaseFailure);
}

} // namespace
} // namespace hook_chain
