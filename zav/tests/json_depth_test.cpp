// Deeply nested JSON wherever zav reads JSON: the hook's payload, the session cache, an agent's
// info.json. Deeper than 512 levels is malformed. The hooks run on a thread with a 1 MiB stack
// (the size of a Windows main thread), where a payload 8,000 levels deep once overflowed it.
#include "json_document.hpp"
#include "support/case_name.hpp"
#include "support/child.hpp"
#include "support/spool_rows.hpp"
#include "support/temp_home.hpp"
#include "support/zav_run.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace zav::testing {
namespace {

namespace fs = std::filesystem;

struct NestingCase {
    const char* name;
    friend void PrintTo(const NestingCase& c, std::ostream* os) { *os << c.name; }
    std::string text;
    std::size_t limit;
    bool within;
};

class Nesting : public ::testing::TestWithParam<NestingCase> {};

TEST_P(Nesting, CountsTheBracketsOutsideStrings) {
    EXPECT_EQ(nesting_within(GetParam().text, GetParam().limit), GetParam().within)
        << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    JsonDepth, Nesting,
    ::testing::Values(NestingCase{"Flat", "7", 0, true}, NestingCase{"AtTheLimit", "[{}]", 2, true},
                      NestingCase{"PastTheLimit", "[{\"a\":[]}]", 2, false},
                      NestingCase{"SiblingsDoNotAddUp", "[[],[],{}]", 2, true},
                      NestingCase{"BracketsInAString", R"(["[[[{{{"])", 1, true},
                      NestingCase{"AnEscapedQuoteKeepsTheString", R"(["\"[[["])", 1, true},
                      NestingCase{"AnEscapedBackslashEndsIt", R"(["\\",[[]]])", 2, false},
                      NestingCase{"UnclosedCountsToo", "[[[", 2, false},
                      NestingCase{"StrayClosersAreNoCredit", "]]]][[[", 2, false}),
    CaseName{});

// `depth` arrays nested, as the value of a payload's "x".
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonDepth, ADocumentNestedTooDeeplyIsMalformed) {
    EXPECT_TRUE(parse_document(nested(max_json_depth)).is_array());
    EXPECT_TRUE(parse_document(nested(max_json_depth + 1)).is_discarded());
    EXPECT_TRUE(parse_document("{").is_discarded());
}

constexpr std::size_t small_stack = std::size_t{1} << 20U;

class DeepJson : public ::testing::Test {
protected:
    DeepJson() { fs::create_directories(scratch); }

    // A hook of the seamed zav on a 1 MiB stack.
    [[nodiscard]] Outcome hook(const std::string& command, const std::string& payload,
                               const std::optional<std::string>& session) const {
        Env env = env_for(home, session);
        env.merge(stack_of(small_stack));
        return run_child({command}, env, payload, scratch, Program::seamed);
    }

    void send(const std::string& body) const {
        ASSERT_EQ(run({"deliver", "bob", "alice"}, env_for(home), body).exit_code, 0);
    }

    TempHome home;
    fs::path bob = home.register_agent("bob", "s-bob");
    fs::path scratch = home.path() / "runs";
};

struct DeepPayloadCase {
    const char* name;
    friend void PrintTo(const DeepPayloadCase& c, std::ostream* os) { *os << c.name; }
    std::size_t depth; // of the payload object, which holds "x" nested one level less
    bool refused;
};

class DeepPayload : public DeepJson, public ::testing::WithParamInterface<DeepPayloadCase> {};

TEST_P(DeepPayload, IsIgnoredWithANoteAndTheHookGoesOn) {
    const DeepPayloadCase& c = GetParam();
    send("hello");
    const std::string payload = R"({"session_id":"s-bob","x":)" + nested(c.depth - 1) + "}";

    // The session from the payload: a refused payload names none, and nothing is handed over.
    const Outcome from_payload = hook("hook-check", payload, std::nullopt);
    EXPECT_EQ(from_payload.exit_code, 0) << from_payload.err;
    EXPECT_EQ(from_payload.out.find("hello<") == std::string::npos, c.refused) << from_payload.out;
    EXPECT_EQ(from_payload.err.find("nests deeper than 512 levels") != std::string::npos, c.refused)
        << from_payload.err;
    EXPECT_LE(line_count(from_payload.err), 1) << from_payload.err;

    // The session from the environment: the hook does its work regardless.
    send("again");
    const Outcome from_env = hook("hook-check", payload, "s-bob");
    EXPECT_EQ(from_env.exit_code, 0) << from_env.err;
    EXPECT_NE(from_env.out.find("again<"), std::string::npos) << from_env.out;

    const Outcome idle = hook("hook-idle", payload, "s-bob");
    EXPECT_EQ(idle.exit_code, 0) << idle.err;
    EXPECT_TRUE(fs::exists(bob / ".idle-ready"));
}

INSTANTIATE_TEST_SUITE_P(JsonDepth, DeepPayload,
                         ::testing::Values(DeepPayloadCase{"AtTheLimit", 512, false},
                                           DeepPayloadCase{"JustPastIt", 513, true},
                                           DeepPayloadCase{"FarPastIt", 200'000, true}),
                         CaseName{});

TEST_F(DeepJson, ADeepSessionCacheIsRebuilt) {
    // Once, a cache this deep crashed every hook of the home until someone deleted it.
    send("hello");
    write_text(home.registry() / ".session-cache", R"({"s-bob":)" + nested(200'000) + "}");

    const Outcome outcome = hook("hook-check", "{}", "s-bob");

    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("hello<"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.err.find("ignoring unreadable session cache"), std::string::npos)
        << outcome.err;
    EXPECT_EQ(nlohmann::json::parse(read_text(home.registry() / ".session-cache")),
              nlohmann::json({{"s-bob", "bob"}}));
}

TEST_F(DeepJson, ADeepInfoFileIsSkippedByTheScan) {
    // Named to come first: were its info.json taken, the scan would pick it over bob.
    write_text(home.registry() / "a-deep" / "info.json",
               R"({"session_id":"s-bob","x":)" + nested(200'000) + "}");
    send("hello");

    const Outcome outcome = hook("hook-check", "{}", "s-bob");

    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("hello<"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err, "");
}

} // namespace
} // namespace zav::testing
