// zav hook-check: hands the agent its pending messages as hook output.
#include "hooks.hpp"
#include "support/case_name.hpp"
#include "support/child.hpp"
#include "support/spool_rows.hpp"
#include "support/temp_home.hpp"
#include "support/zav_run.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <istream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace zav::testing {
namespace {

namespace fs = std::filesystem;

// Runs hook-check against a temporary home with a registered agent and checks both what it prints
// and what it leaves in the spool. In the HookCheck fixture, add or a real deliver puts rows in,
// check runs the command at a fixed time, output_of and context_of parse the answer, and
// spool_rows shows which rows were marked. The rule behind the tests is that a row is marked
// delivered once its message has been printed and stays pending otherwise. HookCheckProcess starts
// child processes instead, for output that fails, kills at odd moments and runs that overlap.
constexpr std::int64_t now = 1'700'000'000;
// The clock stands still at now, so the expiry cases can place a row exactly on the second where
// its lifetime ends.
Clock fixed_clock() {
    return [] {
        return now;
    };
}

// GoogleTest builds a new fixture for each test, so every test starts with its own home and a bob
// who has no spool yet.
class HookCheck : public ::testing::Test {
protected:
    HookCheck() : bob(home.register_agent("bob", "s-bob")) {}

    // The session comes from the environment here, so the payload may be empty or malformed and
    // bob is still found. Tests that need the session to come from the payload call run
    // themselves.
    Outcome check(const std::string& payload = "{}") const {
        return run({"hook-check"}, env_for(home, "s-bob"), payload, fixed_clock());
    }

    // Writes the row straight into the spool instead of going through deliver, which lets a test
    // choose the creation time and lifetime. The closing 0 leaves the row undelivered.
    void add(const std::string& from, const std::string& body, std::int64_t created_at = now,
             std::int64_t ttl = 0) const {
        add_spool_row(spool(), {0, from, body, created_at, ttl, 0});
    }

    [[nodiscard]] fs::path spool() const { return bob / "spool.db"; }

    // The hook output, which must be one compact JSON object and a line feed.
    static nlohmann::json output_of(const Outcome& outcome) {
        // These are EXPECT checks because a fatal ASSERT cannot be used in a function that returns
        // a value. The run goes on after a failed one, and parse throws if the text is not JSON.
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_FALSE(outcome.out.empty());
        EXPECT_EQ(line_count(outcome.out), 1) << outcome.out;
        EXPECT_EQ(outcome.out.back(), '\n');
        return nlohmann::json::parse(outcome.out);
    }

    // Goes through output_of, so a test that only compares the context also checks the exit code
    // and the single line. get throws if the context is not a string.
    static std::string context_of(const Outcome& outcome) {
        return output_of(outcome)["hookSpecificOutput"]["additionalContext"].get<std::string>();
    }

    // Must stay declared before bob: members are initialised in declaration order, and the
    // constructor calls home to obtain bob's directory.
    TempHome home;
    fs::path bob;
};

TEST_F(HookCheck, HandsOverPendingMessagesInOrderAndMarksThemDelivered) {
    add("alice", "first");
    add("carol", "second");
    // Both marker files are planted first, so that their absence afterwards shows that the run
    // removed them.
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
    // An indented dump would put a space after each colon. The search works because neither the
    // senders nor the bodies of this test contain a colon followed by a space.
    EXPECT_EQ(outcome.out.find(": "), std::string::npos) << "not compact: " << outcome.out;
    for (const SpoolRow& row : spool_rows(spool())) {
        EXPECT_EQ(row.delivered, 1) << row.body;
    }
    EXPECT_FALSE(fs::exists(bob / ".has-messages"));
    EXPECT_FALSE(fs::exists(bob / ".idle-ready"));

    // A second run finds the rows already marked and prints nothing at all, not an empty message
    // list. The rows are still there: handing over marks them and does not delete them.
    const Outcome again = check();
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(spool_rows(spool()).size(), 2U);
}

TEST_F(HookCheck, TakesTheEventNameFromThePayload) {
    add("alice", "hi");
    // The payload names the event but no session, so the two are taken independently: the session
    // still comes from the environment.
    const nlohmann::json output = output_of(check(R"({"hook_event_name":"UserPromptSubmit"})"));
    EXPECT_EQ(output["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit");
}

TEST_F(HookCheck, FallsBackToPostToolUseWhenTheEventNameIsNotAString) {
    add("alice", "hi");
    const nlohmann::json output = output_of(check(R"({"hook_event_name":7})"));
    EXPECT_EQ(output["hookSpecificOutput"]["hookEventName"], "PostToolUse");
}

TEST_F(HookCheck, EscapesSenderAndBodyAndRoundTripsThroughDeliver) {
    // Holds all five characters XML has entities for: less-than, greater-than, ampersand and both
    // quotes. The sender goes through the same command, since it ends up in an attribute.
    const std::string body = "if (a < b && c > d) say \"it's\" done";
    ASSERT_EQ(run({"deliver", "bob", "o'neil & <co>"}, env_for(home), body).exit_code, 0);

    EXPECT_EQ(context_of(check()),
              "<zav_messages><message from=\"o&apos;neil &amp; &lt;co&gt;\">"
              "if (a &lt; b &amp;&amp; c &gt; d) say &quot;it&apos;s&quot; done"
              "</message></zav_messages>");
}

// Whatever a body holds, the answer stays XML that a parser reads as the body: a carriage
// return as a reference (a literal one reads as a line feed), and the characters XML cannot
// hold at all as U+FFFD rather than a document no parser accepts.
TEST_F(HookCheck, KeepsEveryBodyReadableAsXml) {
    // The bytes 0x01 and 0x1B each become one U+FFFD while the text "[0m" after them stays. U+FFFE
    // and U+FFFF are replaced as well, and the third sequence is U+FFFD already, which gives three
    // in a row before "end".
    const std::string body =
        "a\r\nb\rc\td\ne \x01\x1B[0m\x7F \xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD end";
    ASSERT_EQ(run({"deliver", "bob", "tab\there"}, env_for(home), body).exit_code, 0);
    // The tab is a reference in the sender but literal in the body: an XML parser turns a literal
    // tab in an attribute into a space, while in element text it survives.
    EXPECT_EQ(context_of(check()),
              "<zav_messages><message from=\"tab&#9;here\">"
              "a&#13;\nb&#13;c\td\ne \xEF\xBF\xBD\xEF\xBF\xBD[0m\x7F \xEF\xBF\xBD\xEF\xBF\xBD"
              "\xEF\xBF\xBD end</message></zav_messages>");
}

TEST_F(HookCheck, KeepsInvalidUtf8FromBreakingTheOutput) {
    // The byte 0xFF never occurs in UTF-8. The test pins only the text on both sides of it and
    // leaves open what takes its place; parsing in context_of already fails if the raw byte gets
    // into the JSON.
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
    // Whether the row should be handed over at now; the test expects the delivered mark to follow
    // it.
    bool pending;
};

// Uses WithParamInterface and not TestWithParam, because HookCheck already derives from Test and a
// second Test base would make the class ambiguous.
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

// A row is pending while its age is at most its ttl: created at now - 60 with ttl 60 it still
// counts, at now - 61 it does not. A ttl of 0 means no limit, whatever the age, so a creation time
// of 0 expires only when a ttl is given.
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
    // An expired row is passed over, not marked: delivered stays 0, because nobody was shown the
    // message.
    EXPECT_EQ(rows[0].delivered, 0);
    EXPECT_EQ(rows[1].delivered, 1);
    EXPECT_EQ(rows[2].delivered, 1);
}

TEST_F(HookCheck, WithNothingPendingPrintsNothingAndClearsAStaleSentinel) {
    // The only row was handed over earlier, so the sentinel announces nothing and has to go,
    // although the run prints no answer.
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
    // Looking for messages must not create the database, though the two marker files are cleared
    // just as after a normal run.
    EXPECT_FALSE(fs::exists(spool()));
    EXPECT_FALSE(fs::exists(bob / ".has-messages"));
    EXPECT_FALSE(fs::exists(bob / ".idle-ready"));
}

TEST_F(HookCheck, AnEmptySpoolFileHoldsNothing) {
    // Zero bytes count as a spool without messages, with no complaint on stderr, unlike the 4096
    // bytes of junk in the next test.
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
    // The sentinel is kept when the spool cannot be read, in contrast to a run that read it and
    // found nothing pending.
    EXPECT_TRUE(fs::exists(bob / ".has-messages")) << "the messages are still waiting";
}

TEST_F(HookCheck, TakesTheSessionFromThePayloadWhenTheEnvironmentHasNone) {
    Env empty_session = env_for(home);
    // A variable that is set but empty must count as no session, or the lookup would not move on
    // to the payload.
    empty_session["ZAV_SESSION_ID"] = "";
    int round = 0;
    for (const Env& env : {env_for(home), empty_session}) {
        // Each round has its own body, and the whole context is compared, so the second round
        // fails if it repeats the message of the first.
        const std::string body = "round " + std::to_string(++round);
        add("alice", body);
        const Outcome outcome =
            run({"hook-check"}, env, R"({"session_id":"s-bob"})", fixed_clock());
        EXPECT_EQ(context_of(outcome),
                  "<zav_messages><message from=\"alice\">" + body + "</message></zav_messages>");
    }
}

TEST_F(HookCheck, PrefersTheEnvironmentOverThePayload) {
    // Both sessions belong to registered agents and both spools hold a message, so the output
    // shows which session won. Carol's row must stay unmarked as well as unprinted.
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

// The same payloads drive two tests: with a session in the environment they do no harm, and
// without one they must not lead to any agent.
class HookCheckPayload : public HookCheck, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(HookCheckPayload, IsNoObstacleWhenTheSessionComesFromTheEnvironment) {
    add("alice", "hi");
    const nlohmann::json output = output_of(check(GetParam().payload));
    EXPECT_EQ(output["hookSpecificOutput"]["hookEventName"], "PostToolUse");
}

TEST_P(HookCheckPayload, WithoutASessionLeavesEverythingAlone) {
    add("alice", "hi");
    // Planted to show that a run that cannot tell whose hook it is leaves the marker files alone
    // too, not only the rows.
    write_text(bob / ".idle-ready", "");

    const Outcome outcome = run({"hook-check"}, env_for(home), GetParam().payload, fixed_clock());

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(spool_rows(spool()).at(0).delivered, 0);
    EXPECT_TRUE(fs::exists(bob / ".idle-ready"));
}

// NotAnObject does contain bob's session, but in an array, where it must not be picked up. Binary
// passes its length of 3 because it begins with a NUL, at which a plain C string would end.
INSTANTIATE_TEST_SUITE_P(HookCheck, HookCheckPayload,
                         ::testing::Values(PayloadCase{"Empty", ""},
                                           PayloadCase{"Malformed", "{\"session_id\":"},
                                           PayloadCase{"NotAnObject", "[\"s-bob\"]"},
                                           PayloadCase{"SessionNotAString", R"({"session_id":42})"},
                                           PayloadCase{"EmptySession", R"({"session_id":""})"},
                                           PayloadCase{"Binary", std::string("\0\xff\x01", 3)}),
                         CaseName{});

// A payload as long as a hook takes: the session, then spaces up to `length` bytes.
std::string padded_payload(std::size_t length) {
    std::string payload = R"({"session_id":"s-bob"})";
    // JSON allows white space after the value, so the padding keeps the payload valid. A length
    // under 22, the size of the object itself, would cut it short instead.
    payload.resize(length, ' ');
    return payload;
}

TEST_F(HookCheck, TakesAPayloadUpToItsBoundAndIgnoresALongerOneWithANote) {
    add("alice", "hi");
    // The environment has no session here, so getting the message proves that the payload was read
    // to its end and parsed.
    const Outcome at_bound =
        run({"hook-check"}, env_for(home), padded_payload(max_payload_bytes), fixed_clock());
    EXPECT_EQ(at_bound.err, "");
    EXPECT_NE(context_of(at_bound).find("hi"), std::string::npos) << at_bound.out;

    add("alice", "again");
    // One byte over the bound drops the whole payload and the session with it, so this run behaves
    // like one without a session: the second row, at index 1, stays pending and the marker stays.
    write_text(bob / ".idle-ready", "");
    const Outcome past_bound =
        run({"hook-check"}, env_for(home), padded_payload(max_payload_bytes + 1), fixed_clock());
    EXPECT_EQ(past_bound.exit_code, 0);
    EXPECT_EQ(past_bound.out, "");
    EXPECT_EQ(past_bound.err,
              "zav: hook-check: ignoring the payload: it is longer than 1048576 bytes\n");
    EXPECT_EQ(spool_rows(spool()).at(1).delivered, 0);
    EXPECT_TRUE(fs::exists(bob / ".idle-ready"));

    // As with any malformed payload, the session from the environment still serves.
    EXPECT_NE(context_of(check(padded_payload(max_payload_bytes + 1))).find("again"),
              std::string::npos);
}

// A standard input that holds `length` spaces, made as they are read, and counts how many
// have been taken from it.
class SpacesSource : public std::streambuf {
public:
    explicit SpacesSource(std::uint64_t length) : left_(length) {}
    std::uint64_t taken() const noexcept { return taken_; }

protected:
    // Called by the stream when its buffer is used up. It hands over the next chunk with setg and
    // returns the first character without consuming it, as underflow must; taken_ therefore grows
    // by whole chunks and may run ahead of what the reader used.
    int_type underflow() override {
        if (left_ == 0) {
            return traits_type::eof();
        }
        // The minimum is taken in 64 bits, so the cast cannot lose anything: the result is at most
        // 65536.
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left_, chunk_.size()));
        left_ -= size;
        taken_ += size;
        setg(chunk_.data(), chunk_.data(), chunk_.data() + size);
        return traits_type::to_int_type(chunk_[0]);
    }

private:
    // Filled once and offered again on each refill, so a source of any length needs only this one
    // chunk of memory.
    std::array<char, 65536> chunk_ = [] {
        std::array<char, 65536> spaces{};
        spaces.fill(' ');
        return spaces;
    }();
    std::uint64_t left_;
    std::uint64_t taken_ = 0;
};

// Each hook stops reading a 100 MB payload just past its bound, so that what it holds of any
// payload stays within a constant.
TEST_F(HookCheck, EitherHookReadsNoMoreOfAHugePayloadThanItsBound) {
    for (const char* command : {"hook-check", "hook-idle"}) {
        // 100 shifted left by 20 is 104857600 bytes. run_zav is called directly because the input
        // must be a stream that counts, not a string built beforehand.
        SpacesSource source(std::uint64_t{100} << 20U);
        std::istream in(&source);
        std::ostringstream out;
        std::ostringstream err;
        Invocation inv;
        inv.args = {command};
        inv.env = env_from_map(env_for(home, "s-bob"));
        inv.clock = fixed_clock();
        EXPECT_EQ(run_zav(inv, in, out, err), 0) << command;
        // The extra 65536 allow for one chunk: with a bound of 1048576, sixteen chunks fill it
        // exactly, and reading one byte more to notice the excess fetches a seventeenth.
        EXPECT_LE(source.taken(), max_payload_bytes + 65536) << command;
        EXPECT_NE(err.str().find("ignoring the payload: it is longer than"), std::string::npos)
            << command << ": " << err.str();
    }
}

TEST_F(HookCheck, UnknownSessionPrintsNothingAndTouchesNothing) {
    add("alice", "hi");
    write_text(bob / ".idle-ready", "");

    const Outcome outcome = run({"hook-check"}, env_for(home, "s-unknown"), "{}", fixed_clock());

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(spool_rows(spool()).at(0).delivered, 0);
    EXPECT_TRUE(fs::exists(bob / ".idle-ready"));
    // A failed lookup must not leave a session cache behind in the registry.
    EXPECT_FALSE(fs::exists(home.registry() / ".session-cache"));
}

// hook-check as the assistant starts it: a process of its own, whose output can fail or which
// can be killed.
class HookCheckProcess : public HookCheck {
protected:
    HookCheckProcess() { fs::create_directories(scratch); }

    // Also writes the input file, so it has to run before the child starts. Runs that overlap need
    // different stems, or they would share their output and error files.
    [[nodiscard]] ChildPlan plan(const std::string& stem, Output output = Output::file) const {
        const fs::path input = scratch / (stem + ".in");
        write_text(input, "{}");
        return {{"hook-check"}, env_for(home, "s-bob"),    input,
                output,         scratch / (stem + ".out"), scratch / (stem + ".err")};
    }

    // A message sent as a sender sends it.
    void send(const std::string& body) const {
        const Outcome sent = run({"deliver", "bob", "alice"}, env_for(home), body, fixed_clock());
        // A failed ASSERT leaves only this helper, not the test that called it, which then carries
        // on without the message.
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
    }

    fs::path scratch = home.path() / "runs";
};

struct FailedWriteCase {
    const char* name;
    friend void PrintTo(const FailedWriteCase& c, std::ostream* os) { *os << c.name; }
    Output output;
};

class HookCheckFailedWrite : public HookCheckProcess,
                             public ::testing::WithParamInterface<FailedWriteCase> {};

TEST_P(HookCheckFailedWrite, LeavesTheMessagePendingForTheNextRun) {
    // The skips come before anything is sent or started, and each concerns only the case whose
    // output this system cannot provide or wait for.
    if (GetParam().output == Output::full_device && !full_device()) {
        GTEST_SKIP() << "this system has no full device";
    }
    if (GetParam().output == Output::closed_pipe && !children_end_reliably()) {
        GTEST_SKIP() << "a child whose output pipe is broken may never be seen to end here";
    }
    send("important");

    const ChildPlan failing = plan("failing", GetParam().output);
    Child child(failing);
    // Waiting first also makes sure that the child has finished writing its error file before it
    // is read.
    EXPECT_EQ(child.wait(), 0) << "a hook never fails the assistant's session";

    const std::string err = read_text(failing.errors);
    EXPECT_EQ(line_count(err), 1) << err;
    EXPECT_NE(err.find("cannot write the answer"), std::string::npos) << err;
    ASSERT_EQ(spool_rows(spool()).size(), 1U);
    EXPECT_EQ(spool_rows(spool()).at(0).delivered, 0) << "the answer never arrived";
    // The message went through deliver, which made the sentinel; it must outlive the failed run,
    // since the message is still waiting.
    EXPECT_TRUE(fs::is_regular_file(bob / ".has-messages"));

    // With working output the same row is handed over and only now marked, so the failure cost a
    // delay and not the message.
    EXPECT_EQ(context_of(check()),
              "<zav_messages><message from=\"alice\">important</message></zav_messages>");
    EXPECT_EQ(spool_rows(spool()).at(0).delivered, 1);
}

INSTANTIATE_TEST_SUITE_P(HookCheck, HookCheckFailedWrite,
                         ::testing::Values(FailedWriteCase{"FullDevice", Output::full_device},
                                           FailedWriteCase{"ClosedPipe", Output::closed_pipe}),
                         CaseName{});

TEST_F(HookCheckProcess, AKillAtAnyMomentLosesNoMessage) {
    if (!children_end_reliably()) {
        GTEST_SKIP() << "a killed child may never be seen to end here";
    }
    // An undisturbed run tells how long a run takes here; the kills are spread from the start
    // to well past that, one message waiting for each run.
    send("calibration");
    const ChildPlan calibration = plan("calibration");
    const auto started = std::chrono::steady_clock::now();
    Child(calibration).wait();
    const auto run_time = std::chrono::steady_clock::now() - started;

    constexpr int runs = 100;
    std::string printed = read_text(calibration.output);
    for (int i = 0; i < runs; ++i) {
        const std::string stem = "run-" + std::to_string(i);
        send("message-" + std::to_string(i) + ".");
        const ChildPlan killed = plan(stem);
        Child child(killed);
        // The delay grows evenly: none for i = 0, three quarters of the measured time for i = 50,
        // and almost one and a half times it for i = 99. Multiplying before dividing keeps the
        // rounding small.
        std::this_thread::sleep_for(run_time * 3 / 2 * i / runs);
        child.kill();
        // The output is read only after the killed child has ended, so whatever it managed to
        // print is in the file.
        child.wait();
        printed += read_text(killed.output);
    }

    // What a run marked delivered it had printed; what no run printed is still pending.
    for (const SpoolRow& row : spool_rows(spool())) {
        if (row.delivered == 1) {
            // The "<" of the closing tag is part of the search, so a message that was cut off
            // right after its body does not count as printed. Repeats are not checked: only loss
            // is ruled out here.
            EXPECT_NE(printed.find(row.body + "<"), std::string::npos)
                << row.body << " is marked delivered but no run printed it";
        }
    }
    // An undisturbed run collects what the killed ones left pending; after it each row must be
    // both marked and found in some output.
    const Outcome last = check();
    EXPECT_EQ(last.exit_code, 0);
    printed += last.out;
    for (const SpoolRow& row : spool_rows(spool())) {
        EXPECT_EQ(row.delivered, 1) << row.body;
        EXPECT_NE(printed.find(row.body + "<"), std::string::npos) << row.body << " was lost";
    }
}

TEST_F(HookCheckProcess, RunsAtOnceHandEachMessageOverOnce) {
    // Senders and hooks at once: the hooks take the write lock from reading the rows to marking
    // them, so no two of them print the same message, and none is left behind. Fewer senders
    // under Wine, where each start costs a tenth of a second (see children_at_once).
    const int messages = children_at_once(120, 30);
    constexpr int hooks_at_once = 4;
    std::vector<Child> senders;
    for (int i = 0; i < messages; ++i) {
        const std::string stem = "send-" + std::to_string(i);
        write_text(scratch / (stem + ".in"), "message-" + std::to_string(i) + ".");
        senders.emplace_back(ChildPlan{{"deliver", "bob", "alice"},
                                       env_for(home),
                                       scratch / (stem + ".in"),
                                       Output::file,
                                       scratch / (stem + ".out"),
                                       scratch / (stem + ".err")});
    }
    std::vector<ChildPlan> hook_runs;
    for (int round = 0; round < 10; ++round) {
        std::vector<Child> hooks;
        for (int h = 0; h < hooks_at_once; ++h) {
            // Round and hook number together give each of the 40 runs its own files, which are
            // read once everything has ended.
            hook_runs.push_back(plan("hook-" + std::to_string(round) + "-" + std::to_string(h)));
            hooks.emplace_back(hook_runs.back());
        }
        // The four hooks of a round overlap with each other and possibly with the senders, and the
        // next round starts when they are done.
        for (Child& hook : hooks) {
            EXPECT_EQ(hook.wait(), 0);
        }
    }
    // A sender may give up on the lock when its holder makes no progress for a while, as on a
    // machine loaded far beyond its cores; it then says so and stores nothing.
    std::vector<bool> stored;
    // Waiting for the senders before the final check means that no message can arrive after it and
    // look lost.
    for (std::size_t i = 0; i < senders.size(); ++i) {
        const int status = senders[i].wait();
        const std::string errors = read_text(scratch / ("send-" + std::to_string(i) + ".err"));
        if (status != 0) {
            EXPECT_NE(errors.find("database is locked"), std::string::npos) << errors;
        }
        stored.push_back(status == 0);
    }

    std::string printed;
    for (const ChildPlan& hook : hook_runs) {
        printed += read_text(hook.output);
    }
    // Picks up the messages that were stored after the last round of hooks had read the spool.
    printed += check().out;
    for (int i = 0; i < messages; ++i) {
        // The full stop ends the number, so the search for message-1 does not match message-10.
        const std::string body = "message-" + std::to_string(i) + ".<";
        const std::size_t first = printed.find(body);
        if (!stored[static_cast<std::size_t>(i)]) {
            EXPECT_EQ(first, std::string::npos)
                << body << " was printed, though its deliver failed";
            continue;
        }
        EXPECT_NE(first, std::string::npos) << body << " was never printed";
        EXPECT_EQ(printed.find(body, first + 1), std::string::npos) << body << " was printed twice";
    }
    // If every deliver had failed, the loop above would pass without having followed a single
    // message.
    EXPECT_NE(std::count(stored.begin(), stored.end(), true), 0) << "no deliver got through";
}

TEST(HookCheckWithoutRegistry, ExitsZeroQuietly) {
    const TempHome home;
    // The first environment names a home without a registry, the second names no home at all; both
    // are normal for a hook and give no output.
    for (const Env& env : {env_for(home, "s-1"), Env{{"ZAV_SESSION_ID", "s-1"}}}) {
        const Outcome outcome = run({"hook-check"}, env, "{}");
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_EQ(outcome.out, "");
    }
    // The run must not create a registry or any other file in a home that has none.
    EXPECT_TRUE(fs::is_empty(home.path()));
}

} // namespace
} // namespace zav::testing
