// zav hook-check: hands the agent its pending messages as hook output.
#include "support/case_name.hpp"
#include "support/spool_rows.hpp"
#include "support/temp_home.hpp"
#include "support/zav_run.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zav::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t now = 1'700'000'000;
Clock fixed_clock() {
    return [] {
        return now;
    };
}

class HookCheck : public ::testing::Test {
protected:
    HookCheck() : bob(home.register_agent("bob", "s-bob")) {}

    Outcome check(const std::string& payload = "{}") const {
        return run({"hook-check"}, env_for(home, "s-bob"), payload, fixed_clock());
    }

    void add(const std::string& from, const std::string& body, std::int64_t created_at = now,
             std::int64_t ttl = 0) const {
        add_spool_row(spool(), {0, from, body, created_at, ttl, 0});
    }

    [[nodiscard]] fs::path spool() const { return bob / "spool.db"; }

    // The hook output, which must be one compact JSON object and a line feed.
    static nlohmann::json output_of(const Outcome& outcome) {
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_FALSE(outcome.out.empty());
        EXPECT_EQ(line_count(outcome.out), 1) << outcome.out;
        EXPECT_EQ(outcome.out.back(), '\n');
        return nlohmann::json::parse(outcome.out);
    }

    static std::string context_of(const Outcome& outcome) {
        return output_of(outcome)["hookSpecificOutput"]["additionalContext"].get<std::string>();
    }

    TempHome home;
    fs::path bob;
};

TEST_F(HookCheck, HandsOverPendingMessagesInOrderAndMarksThemDelivered) {
    add("alice", "first");
    add("carol", "second");
    write_text(bob / ".has-messages", "");
    write_text(bob / ".idle-ready", "");

    const Outcome outcome = check();

    EXPECT_EQ(outcome.err, "");
    const nlohmann::json expected = {
        {"hookSpecificOutput",
         {{"hookEventName", "PostToolUse"},
          {"additionalContext", "<zav_messages><message from=\"alice\">first</message>"
                                "<message from=\"carol\">second</message></zav_messages>"}}}};
    EXPECT_EQ(output_of(outcome), expected);
    EXPECT_EQ(outcome.out.find(": "), std::string::npos) << "not compact: " << outcome.out;
    for (const SpoolRow& row : spool_rows(spool())) {
        EXPECT_EQ(row.delivered, 1) << row.body;
    }
    EXPECT_FALSE(fs::exists(bob / ".has-messages"));
    EXPECT_FALSE(fs::exists(bob / ".idle-ready"));

    const Outcome again = check();
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(spool_rows(spool()).size(), 2U);
}

TEST_F(HookCheck, TakesTheEventNameFromThePayload) {
    add("alice", "hi");
    const nlohmann::json output = output_of(check(R"({"hook_event_name":"UserPromptSubmit"})"));
    EXPECT_EQ(output["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit");
}

TEST_F(HookCheck, FallsBackToPostToolUseWhenTheEventNameIsNotAString) {
    add("alice", "hi");
    const nlohmann::json output = output_of(check(R"({"hook_event_name":7})"));
    EXPECT_EQ(output["hookSpecificOutput"]["hookEventName"], "PostToolUse");
}

TEST_F(HookCheck, EscapesSenderAndBodyAndRoundTripsThroughDeliver) {
    const std::string body = "if (a < b && c > d) say \"it's\" done";
    ASSERT_EQ(run({"deliver", "bob", "o'neil & <co>"}, env_for(home), body).exit_code, 0);

    EXPECT_EQ(context_of(check()),
              "<zav_messages><message from=\"o&apos;neil &amp; &lt;co&gt;\">"
              "if (a &lt; b &amp;&amp; c &gt; d) say &quot;it&apos;s&quot; done"
              "</message></zav_messages>");
}

TEST_F(HookCheck, KeepsInvalidUtf8FromBreakingTheOutput) {
    add("alice", "bad \xff byte");
    const std::string context = context_of(check());
    EXPECT_NE(context.find("bad "), std::string::npos) << context;
    EXPECT_NE(context.find(" byte"), std::string::npos) << context;
}

struct ExpiryCase {
    const char* name;
    friend void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }
    std::int64_t created_at;
    std::int64_t ttl;
    bool pending;
};

class HookCheckExpiry : public HookCheck, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(HookCheckExpiry, DeliversOnlyRowsThatHaveNotExpired) {
    const ExpiryCase& row = GetParam();
    add("alice", "sample", row.created_at, row.ttl);

    const Outcome outcome = check();

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(spool_rows(spool()).at(0).delivered, row.pending ? 1 : 0);
    if (row.pending) {
        EXPECT_EQ(context_of(outcome),
                  "<zav_messages><message from=\"alice\">sample</message></zav_messages>");
    } else {
        EXPECT_EQ(outcome.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(HookCheck, HookCheckExpiry,
                         ::testing::Values(ExpiryCase{"NoTtlNeverExpires", now - 1'000'000, 0,
                                                      true},
                                           ExpiryCase{"CreatedAtZeroWithoutTtl", 0, 0, true},
                                           ExpiryCase{"WithinTtl", now - 10, 60, true},
                                           ExpiryCase{"ExpiresExactlyNow", now - 60, 60, true},
                                           ExpiryCase{"ExpiredASecondAgo", now - 61, 60, false},
                                           ExpiryCase{"CreatedAtZeroWithTtl", 0, 60, false}),
                         CaseName{});

TEST_F(HookCheck, DeliversFreshRowsBesideExpiredAndDeliveredOnes) {
    add("alice", "expired", now - 100, 10);
    add_spool_row(spool(), {0, "alice", "seen", now, 0, 1});
    add("carol", "fresh");

    EXPECT_EQ(context_of(check()),
              "<zav_messages><message from=\"carol\">fresh</message></zav_messages>");
    const std::vector<SpoolRow> rows = spool_rows(spool());
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].delivered, 0);
    EXPECT_EQ(rows[1].delivered, 1);
    EXPECT_EQ(rows[2].delivered, 1);
}

TEST_F(HookCheck, WithNothingPendingPrintsNothingAndClearsAStaleSentinel) {
    add_spool_row(spool(), {0, "alice", "seen", now, 0, 1});
    write_text(bob / ".has-messages", "");

    const Outcome outcome = check();

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(fs::exists(bob / ".has-messages"));
}

TEST_F(HookCheck, WithoutASpoolCreatesNone) {
    write_text(bob / ".has-messages", "");
    write_text(bob / ".idle-ready", "");

    const Outcome outcome = check();

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(fs::exists(spool()));
    EXPECT_FALSE(fs::exists(bob / ".has-messages"));
    EXPECT_FALSE(fs::exists(bob / ".idle-ready"));
}

TEST_F(HookCheck, AnEmptySpoolFileHoldsNothing) {
    write_text(spool(), "");
    const Outcome outcome = check();
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
}

TEST_F(HookCheck, ACorruptSpoolIsReportedButNeverFails) {
    write_text(spool(), std::string(4096, 'x'));
    write_text(bob / ".has-messages", "");

    const Outcome outcome = check();

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(line_count(outcome.err), 1) << outcome.err;
    EXPECT_EQ(outcome.err.rfind("zav: hook-check: ", 0), 0U) << outcome.err;
    EXPECT_TRUE(fs::exists(bob / ".has-messages")) << "the messages are still waiting";
}

TEST_F(HookCheck, TakesTheSessionFromThePayloadWhenTheEnvironmentHasNone) {
    Env empty_session = env_for(home);
    empty_session["ZAV_SESSION_ID"] = "";
    int round = 0;
    for (const Env& env : {env_for(home), empty_session}) {
        const std::string body = "round " + std::to_string(++round);
        add("alice", body);
        const Outcome outcome =
            run({"hook-check"}, env, R"({"session_id":"s-bob"})", fixed_clock());
        EXPECT_EQ(context_of(outcome),
                  "<zav_messages><message from=\"alice\">" + body + "</message></zav_messages>");
    }
}

TEST_F(HookCheck, PrefersTheEnvironmentOverThePayload) {
    const fs::path carol = home.register_agent("carol", "s-carol");
    add_spool_row(carol / "spool.db", {0, "alice", "for carol", now, 0, 0});
    add("alice", "for bob");

    const Outcome outcome =
        run({"hook-check"}, env_for(home, "s-bob"), R"({"session_id":"s-carol"})", fixed_clock());

    EXPECT_NE(context_of(outcome).find("for bob"), std::string::npos);
    EXPECT_EQ(spool_rows(carol / "spool.db").at(0).delivered, 0);
}

struct PayloadCase {
    const char* name;
    friend void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }
    std::string payload;
};

class HookCheckPayload : public HookCheck, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(HookCheckPayload, IsNoObstacleWhenTheSessionComesFromTheEnvironment) {
    add("alice", "hi");
    const nlohmann::json output = output_of(check(GetParam().payload));
    EXPECT_EQ(output["hookSpecificOutput"]["hookEventName"], "PostToolUse");
}

TEST_P(HookCheckPayload, WithoutASessionLeavesEverythingAlone) {
    add("alice", "hi");
    write_text(bob / ".idle-ready", "");

    const Outcome outcome = run({"hook-check"}, env_for(home), GetParam().payload, fixed_clock());

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(spool_rows(spool()).at(0).delivered, 0);
    EXPECT_TRUE(fs::exists(bob / ".idle-ready"));
}

INSTANTIATE_TEST_SUITE_P(HookCheck, HookCheckPayload,
                         ::testing::Values(PayloadCase{"Empty", ""},
                                           PayloadCase{"Malformed", "{\"session_id\":"},
                                           PayloadCase{"NotAnObject", "[\"s-bob\"]"},
                                           PayloadCase{"SessionNotAString", R"({"session_id":42})"},
                                           PayloadCase{"EmptySession", R"({"session_id":""})"},
                                           PayloadCase{"Binary", std::string("\0\xff\x01", 3)}),
                         CaseName{});

TEST_F(HookCheck, UnknownSessionPrintsNothingAndTouchesNothing) {
    add("alice", "hi");
    write_text(bob / ".idle-ready", "");

    const Outcome outcome = run({"hook-check"}, env_for(home, "s-unknown"), "{}", fixed_clock());

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(spool_rows(spool()).at(0).delivered, 0);
    EXPECT_TRUE(fs::exists(bob / ".idle-ready"));
    EXPECT_FALSE(fs::exists(home.registry() / ".session-cache"));
}

TEST(HookCheckWithoutRegistry, ExitsZeroQuietly) {
    const TempHome home;
    for (const Env& env : {env_for(home, "s-1"), Env{{"ZAV_SESSION_ID", "s-1"}}}) {
        const Outcome outcome = run({"hook-check"}, env, "{}");
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_TRUE(fs::is_empty(home.path()));
}

} // namespace
} // namespace zav::testing
