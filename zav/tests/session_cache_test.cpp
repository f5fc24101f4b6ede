// zavery/.session-cache: how the hooks find the agent of a session.
#include "directory.hpp"
#include "support/case_name.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"
#include "support/zav_run.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zav::testing {
namespace {

namespace fs = std::filesystem;

// Checks how hook-idle and hook-check turn a session into an agent: through the cache when its
// entry holds, otherwise by scanning the registry and writing the cache anew. Most tests register
// agents, plant a cache, run a hook, then read two results: the .idle-ready marker shows which
// agent was chosen, and the cache file shows what was written back. Later tests add leftover
// temporary files, path-like names and many hooks at once. The last part leaves the hooks aside
// and tests the registry's lock directly, with a second thread holding it.
class SessionCache : public ::testing::Test {
protected:
    [[nodiscard]] fs::path cache_file() const { return home.registry() / ".session-cache"; }

    void write_cache(const nlohmann::json& cache) const { write_text(cache_file(), cache.dump()); }

    // The parse throws on malformed text, so a half-written cache fails the test instead of
    // comparing as an empty value.
    [[nodiscard]] nlohmann::json read_cache() const {
        return nlohmann::json::parse(read_text(cache_file()));
    }

    // Runs hook-idle for `session`, which marks the agent it finds.
    [[nodiscard]] Outcome idle(const std::string& session) const {
        return run({"hook-idle"}, env_for(home, session), "{}");
    }

    // The marker stays until it is removed, so a test that runs several rounds must delete it
    // between them.
    [[nodiscard]] bool marked(const std::string& agent) const {
        return fs::exists(home.agent(agent) / ".idle-ready");
    }

    // The names in the registry: agent directories and the cache, and nothing left over.
    [[nodiscard]] std::set<std::string> registry_names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(home.registry())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    TempHome home;
};

TEST_F(SessionCache, IsWrittenByHookCheckWithSessionAndAgent) {
    home.register_agent("bob", "s-bob");
    home.register_agent("carol", "s-carol");

    const Outcome outcome = run({"hook-check"}, env_for(home, "s-bob"), "{}");

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.err, "");
    const std::string text = read_text(cache_file());
    EXPECT_NE(text.find("s-bob"), std::string::npos) << text;
    EXPECT_NE(text.find("bob"), std::string::npos) << text;
    // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma inside them would split the macro's arguments. Only bob's entry is expected, since the
    // hook ran for his session alone, although carol is registered too.
    EXPECT_EQ(nlohmann::json::parse(text), (nlohmann::json{{"s-bob", "bob"}}));
    EXPECT_EQ(registry_names(), (std::set<std::string>{".session-cache", "bob", "carol"}))
        << "a temporary file was left behind";
}

TEST_F(SessionCache, AValidEntryAnswersWithoutAScan) {
    // Both agents claim the session; a scan would pick "aaa", the cache names "zzz".
    home.register_agent("aaa", "s-1");
    home.register_agent("zzz", "s-1");
    write_cache({{"s-1", "zzz"}});
    // Kept as text rather than parsed JSON, so even a rewrite that only changed the formatting
    // would fail the comparison below.
    const std::string before = read_text(cache_file());

    EXPECT_EQ(idle("s-1").exit_code, 0);

    EXPECT_TRUE(marked("zzz"));
    EXPECT_FALSE(marked("aaa"));
    EXPECT_EQ(read_text(cache_file()), before);
}

TEST_F(SessionCache, AStaleEntryIsCorrected) {
    home.register_agent("bob", "s-bob");
    home.register_agent("carol", "s-carol");

    // Two ways to be stale: "carol" exists but is registered for s-carol, while "gone" has no
    // directory at all. Both must lead to a scan that finds bob.
    for (const char* stale : {"carol", "gone"}) {
        write_cache({{"s-bob", stale}});
        const Outcome outcome = idle("s-bob");
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(marked("bob")) << stale;
        EXPECT_FALSE(marked("carol")) << stale;
        EXPECT_EQ(read_cache(), (nlohmann::json{{"s-bob", "bob"}})) << stale;
        // Without this, the second round would find bob's marker from the first and pass even if
        // the hook had marked nobody.
        fs::remove(home.agent("bob") / ".idle-ready");
    }
}

TEST_F(SessionCache, KeepsOtherValidEntriesAndDropsInvalidOnes) {
    home.register_agent("bob", "s-bob");
    home.register_agent("carol", "s-carol");
    // Only the first entry is valid. "gone" has no directory, carol is registered for s-carol and
    // not for s-moved, and 3 is not a string. The run for s-bob must therefore leave two entries:
    // carol's and its own.
    write_cache({{"s-carol", "carol"}, {"s-old", "gone"}, {"s-moved", "carol"}, {"s-num", 3}});

    EXPECT_EQ(idle("s-bob").exit_code, 0);

    EXPECT_EQ(read_cache(), (nlohmann::json{{"s-bob", "bob"}, {"s-carol", "carol"}}));
}

TEST_F(SessionCache, DropsAStaleEntryForASessionThatIsGone) {
    home.register_agent("carol", "s-carol");
    // No agent is registered for s-bob, so the scan has nothing to put in place of the wrong
    // entry. The cache must still be rewritten without it, and carol's own entry must survive.
    write_cache({{"s-bob", "carol"}, {"s-carol", "carol"}});

    const Outcome outcome = idle("s-bob");

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_FALSE(marked("carol"));
    EXPECT_EQ(read_cache(), (nlohmann::json{{"s-carol", "carol"}}));
}

struct CorruptCase {
    const char* name;
    // GoogleTest picks this up when it prints a parameter, so a failure shows the case's name
    // instead of raw content, which may hold a NUL byte.
    friend void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }
    std::string content;
};

// SessionCache already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class CorruptSessionCache : public SessionCache,
                            public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptSessionCache, IsReplacedAndTheAgentStillFound) {
    home.register_agent("bob", "s-bob");
    write_text(cache_file(), GetParam().content);

    const Outcome outcome = idle("s-bob");

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "");
    // Allows one line of complaint or none, so the test does not fix which kinds of damage are
    // worth a note.
    EXPECT_LE(line_count(outcome.err), 1) << outcome.err;
    EXPECT_TRUE(marked("bob"));
    EXPECT_EQ(read_cache(), (nlohmann::json{{"s-bob", "bob"}}));
}

// The cases range from text that does not parse to valid JSON of the wrong shape: an array at the
// top, or an object where the agent's name belongs. Binary passes its length of 3 because the
// string would otherwise end at the leading NUL and repeat the Empty case.
INSTANTIATE_TEST_SUITE_P(
    SessionCache, CorruptSessionCache,
    ::testing::Values(CorruptCase{"Empty", ""}, CorruptCase{"Truncated", "{\"s-bob\":\"bo"},
                      CorruptCase{"NotAnObject", "[\"s-bob\",\"bob\"]"},
                      CorruptCase{"AgentNotAString", R"({"s-bob":{"id":"bob"}})"},
                      CorruptCase{"Binary", std::string("\0\xff{", 3)}),
    CaseName{});

TEST_F(SessionCache, TheNextWriterRemovesTheTemporaryFilesOfKilledOnes) {
    // A hook killed while it wrote the cache leaves its temporary file; the next writer, which
    // holds the lock that every writer holds while its file exists, removes it. Other names stay.
    home.register_agent("bob", "s-bob");
    // Both have sixteen hexadecimal digits between the prefix and ".tmp".
    const std::vector<std::string> stale{".session-cache.0123456789abcdef.tmp",
                                         ".session-cache.fedcba9876543210.tmp"};
    // Near misses: a middle part that is not hexadecimal, no middle part, and a proper name with
    // ".old" after it. A match on the prefix or suffix alone would delete one of them.
    const std::vector<std::string> kept{".session-cache.notours.tmp", ".session-cache.tmp",
                                        ".session-cache.0123456789abcdef.tmp.old"};
    for (const std::string& name : stale) {
        write_text(home.registry() / name, "{\"s-bob\":");
    }
    for (const std::string& name : kept) {
        write_text(home.registry() / name, "");
    }

    EXPECT_EQ(idle("s-bob").err, "");
    EXPECT_TRUE(marked("bob"));

    std::set<std::string> expected{"bob", ".session-cache"};
    expected.insert(kept.begin(), kept.end());
    EXPECT_EQ(registry_names(), expected);
}

TEST_F(SessionCache, IgnoresAgentsThatAreNotPlainNames) {
    // "../decoy" from the registry is home/decoy, which claims the session too.
    write_text(home.path() / "decoy" / "info.json", R"({"session_id":"s-bob"})");
    // Makes ".." look like a real agent as well: from the registry it leads to the home itself,
    // where this file claims the session.
    write_text(home.path() / "info.json", R"({"session_id":"s-bob"})");
    home.register_agent("bob", "s-bob");

    // The files planted above claim s-bob, so comparing sessions would accept these entries; they
    // have to be rejected by name. The last one passes through bob's real directory before it
    // climbs out to home/decoy.
    for (const char* path_like : {"../decoy", "..", "bob/../../decoy"}) {
        write_cache({{"s-bob", path_like}});
        const Outcome outcome = idle("s-bob");
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_TRUE(marked("bob")) << path_like;
        EXPECT_FALSE(fs::exists(home.path() / "decoy" / ".idle-ready")) << path_like;
        EXPECT_FALSE(fs::exists(home.path() / ".idle-ready")) << path_like;
        EXPECT_EQ(read_cache(), (nlohmann::json{{"s-bob", "bob"}})) << path_like;
        fs::remove(home.agent("bob") / ".idle-ready");
    }
}

TEST_F(SessionCache, HooksOfManySessionsAtOnceKeepEveryEntry) {
    // Each hook rewrites the cache with its own entry added: one writer at a time, each reading
    // what the one before it wrote, or entries get lost.
    constexpr int sessions = 40;
    // Lies outside the registry, so the payload and output files do not show up in
    // registry_names().
    const fs::path scratch = home.path() / "runs";
    fs::create_directories(scratch);
    nlohmann::json expected = nlohmann::json::object();
    std::set<std::string> names{".session-cache"};
    std::vector<Child> hooks;
    // Registering everyone first means that no hook's scan meets an agent directory that is still
    // being set up.
    for (int i = 0; i < sessions; ++i) {
        const std::string agent = "agent-" + std::to_string(i);
        const std::string session = "s-" + std::to_string(i);
        home.register_agent(agent, session);
        expected[session] = agent;
        names.insert(agent);
    }
    write_text(scratch / "payload", "{}");
    // Starting and waiting are separate loops so that the hooks overlap; waiting in here would run
    // them one after another and never make them compete for the cache.
    for (int i = 0; i < sessions; ++i) {
        const std::string stem = "idle-" + std::to_string(i);
        hooks.emplace_back(ChildPlan{{"hook-idle"},
                                     env_for(home, "s-" + std::to_string(i)),
                                     scratch / "payload",
                                     Output::file,
                                     scratch / (stem + ".out"),
                                     scratch / (stem + ".err")});
    }
    for (int i = 0; i < sessions; ++i) {
        EXPECT_EQ(hooks[static_cast<std::size_t>(i)].wait(), 0);
        EXPECT_EQ(read_text(scratch / ("idle-" + std::to_string(i) + ".err")), "");
        EXPECT_TRUE(marked("agent-" + std::to_string(i)));
    }

    EXPECT_EQ(read_cache(), expected);
    EXPECT_EQ(registry_names(), names) << "a temporary file was left behind";
}

TEST_F(SessionCache, ScanSkipsBrokenInfoFiles) {
    write_text(home.agent("broken") / "info.json", "{\"session_id\":");
    // The wanted session sits inside an array, so looking for the text alone would wrongly choose
    // this agent.
    write_text(home.agent("wrong-type") / "info.json", R"({"session_id":["s-bob"]})");
    write_text(home.agent("no-info") / "ready", "");
    home.register_agent("bob", "s-bob");

    const Outcome outcome = idle("s-bob");

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(marked("bob"));
    EXPECT_FALSE(marked("broken"));
    EXPECT_FALSE(marked("wrong-type"));
}

// A holder of the registry's lock on a thread of its own, until it is told to let go.
class LockHolder {
public:
    // The lock is requested with zero patience, so the registry must be unlocked when a holder is
    // built. The thread takes it, sets holding_ and sleeps until let_go_. The wait releases
    // mutex_, which lets the constructor go on. Once woken, the thread returns, and its locals
    // release the registry's lock before the directory object goes away.
    explicit LockHolder(const fs::path& directory)
        : thread_([this, directory] {
              const Directory held(directory);
              const DirectoryLock lock = held.lock(std::chrono::milliseconds(0));
              std::unique_lock guard(mutex_);
              holding_ = true;
              changed_.notify_all();
              changed_.wait(guard, [&] { return let_go_; });
          }) {
        // Returns only once the lock is held, so the caller's next attempt is sure to find it
        // taken.
        std::unique_lock guard(mutex_);
        changed_.wait(guard, [&] { return holding_; });
    }
    // The thread's lambda captured this, so the object must stay at its address; deleting the
    // copies also leaves it without implicit moves.
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    // Letting go has to come before the join, or the join would wait forever for a thread that is
    // still asleep. A second let_go() after an earlier one changes nothing.
    ~LockHolder() {
        let_go();
        thread_.join();
    }
    void let_go() {
        std::lock_guard guard(mutex_);
        let_go_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool let_go_ = false;
    // Declared last because members are initialized in this order: the thread uses the mutex, the
    // condition variable and both flags as soon as it starts.
    std::thread thread_;
};

// The cache's writers wait for its lock for as long as the holders get on: each time the
// patience runs out, a sign of progress grants more, and without one the wait ends.
TEST(RegistryLock, WaitsPastItsPatienceWhileTheHoldersGetOn) {
    const TempHome home;
    fs::create_directories(home.registry());
    const Directory registry(home.registry());
    {
        // The inner scope ends this holder before the next one is built. The lock taken below is
        // destroyed first, then the holder joins its thread, so the registry is free again.
        LockHolder holder(home.registry());
        int asked = 0;
        const DirectoryLock lock = registry.lock(std::chrono::milliseconds(1), [&] {
            // With 1 ms of patience, the first two calls only extend the wait, and the third tells
            // the holder to let go. Its thread may need longer than another millisecond to do so,
            // so further calls can follow, which is why the check below accepts more than 3.
            if (++asked == 3) {
                holder.let_go();
            }
            return true;
        });
        EXPECT_GE(asked, 3) << "taken while the holder still held it";
    }
    LockHolder stuck(home.registry());
    int asked = 0;
    EXPECT_THROW(
        {
            const DirectoryLock lock = registry.lock(std::chrono::milliseconds(1), [&] {
                ++asked;
                // Reports no progress, so the wait must end with the exception after this single
                // call, while the holder keeps the lock until the test ends.
                return false;
            });
        },
        std::runtime_error);
    EXPECT_EQ(asked, 1);
}

} // namespace
} // namespace zav::testing
