// The harness against a tiny registry of its own.
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "harness/host.hpp"
#include "harness/run_cases.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace hook_chain::harness {
namespace {

// Runs the harness's case runner over five tiny cases and checks the text it prints, the status it
// returns and the JUnit report it writes. Between them the cases pass, fail a check, throw a plain
// exception and take time. Tests hand command-line words to run(), which passes them with the
// table of cases to run_cases and returns the captured output. Status 0 is success, 2 a usage
// error and 101 a run with failed cases. The last test leaves the table aside and works on a
// CaseContext directly. The counter here is shared by all runs and never reset, so it is compared
// with a value read beforehand.
std::atomic<int> cleanups{0};

struct CountsCleanup {
    ~CountsCleanup() { ++cleanups; }
};

void alpha() {}
// Must equal the line of the check_eq call in beta_fails, because the expected messages quote it.
// The offset 4 counts from this line to that call, so adding or removing a line between them means
// changing it.
constexpr unsigned beta_check_line = __LINE__ + 4;
void beta_fails() {
    CountsCleanup cleanup;
    add_note("run: probe\n");
    // The text mixes a carriage return, XML markup characters, a control character, valid UTF-8 of
    // two, three and four bytes, and a lone byte that is not UTF-8. Plain output has to keep these
    // bytes as they are, while the JUnit report has to escape or replace them.
    check_eq(3, 4, {"beta got: ", "\r<&>\x01 caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xFF"});
}
void gamma_throws() {
    throw std::runtime_error("gamma broke");
}
void delta_slow() {
    // Long enough that gamma_throws, next in the table, would tend to finish first if both ran at
    // once, which gives the one-thread order check something to detect.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

constexpr CaseDescriptor make(std::string_view name, void (*function)()) {
    return {name, "unit", 1, 4, 1, 4, false, false, CaseKind::unit, function};
}

// The tests rely on these names and their order. "alpha" is also part of "alpha_two", which
// separates substring matching from --exact, and every name contains an "a", so --skip a removes
// all five. A new case changes the expected listings, totals and filtered-out counts.
const CaseDescriptor registry[] = {
    make("alpha", alpha),
    make("alpha_two", alpha),
    make("beta_fails", beta_fails),
    make("delta_slow", delta_slow),
    make("gamma_throws", gamma_throws),
};

struct HarnessRun {
    int status;
    std::string out;
    std::string err;
};

// The arguments are views, so the strings behind them must live until the call returns. A null
// threads_setting stands for a setting that is absent, which is a different input from an empty
// one.
HarnessRun run(std::vector<std::string_view> args, const char* threads_setting = nullptr) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = run_cases("unit", registry, {"unit", args, threads_setting}, out, err);
    return {status, out.str(), err.str()};
}

// Trailing newlines are dropped first, then the text after the previous newline is taken: for
// "a\nbc\n", end is 3 and start is 1, giving "bc". With no earlier newline, start is npos and
// start + 1 wraps to 0, so the whole line is returned; empty text gives an empty string.
std::string last_line(const std::string& text) {
    const auto end = text.find_last_not_of('\n');
    const auto start = text.rfind('\n', end);
    return text.substr(start + 1, end - start);
}

TEST(Harness, ListsSelectedCasesInRegistryOrderThenTheirCount) {
    EXPECT_EQ(run({"--list"}).out,
              "alpha: test\nalpha_two: test\nbeta_fails: test\ndelta_slow: test\n"
              "gamma_throws: test\n\n5 cases\n");
    EXPECT_EQ(run({"--list", "alpha"}).out, "alpha: test\nalpha_two: test\n\n2 cases\n");
    EXPECT_EQ(run({"--list", "--exact", "alpha"}).out, "alpha: test\n\n1 case\n");
    // Several filters select a case when any of them matches, and the listing keeps registry order
    // even though "delta" was given first.
    EXPECT_EQ(run({"--list", "delta", "alpha_"}).out,
              "alpha_two: test\ndelta_slow: test\n\n2 cases\n");
    EXPECT_EQ(run({"--list", "--skip", "two", "--skip=gamma"}).out,
              "alpha: test\nbeta_fails: test\ndelta_slow: test\n\n3 cases\n");
    // --exact governs --skip as well as the filter, and a skip wins over a filter that names the
    // same case.
    EXPECT_EQ(run({"--list", "--exact", "--skip", "alpha", "alpha"}).out, "0 cases\n");
    EXPECT_EQ(run({"--list", "--exact", "alph"}).out, "");
    // An empty FILTER, as a wrapper passes an empty "$FILTER", matches every case.
    const std::string all = run({"--list"}).out;
    EXPECT_EQ(run({"--list", ""}).out, all);
    EXPECT_EQ(run({"--list", "--", ""}).out, all);
    EXPECT_EQ(run({"--list", "--exact", ""}).out, all);
    EXPECT_EQ(run({"--list", "", "--skip", "a"}).out, "0 cases\n");
}

TEST(Harness, UsageErrorsExitTwo) {
    for (auto args : std::vector<std::vector<std::string_view>>{{"--bogus"},
                                                                {"--test-threads"},
                                                                {"--test-threads", "0"},
                                                                {"--test-threads=x"},
                                                                {"--test-threads", "-1"},
                                                                {"--junit"},
                                                                {"--skip"}}) {
        const HarnessRun result = run(args);
        EXPECT_EQ(result.status, 2) << args[0];
        // The error and one line pointing at the help, not the whole help.
        EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
        EXPECT_TRUE(result.err.ends_with("\nRun 'unit --help' for the options.\n")) << result.err;
        // Two newlines mean exactly two lines, so a full help text printed by mistake would fail
        // here.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
        EXPECT_EQ(result.out, "");
    }
    // The thread setting matters only to a run of cases.
    EXPECT_EQ(run({"alpha"}, "0").status, 2);
    EXPECT_EQ(run({"alpha"}, "many").status, 2);
    // An explicit --test-threads takes precedence, so the unusable setting does no harm.
    EXPECT_EQ(run({"alpha", "--test-threads", "2"}, "many").status, 0);
    // Set but empty, as a CI template leaves it, is unset.
    const HarnessRun empty_setting = run({"alpha"}, "");
    EXPECT_EQ(empty_setting.status, 0) << empty_setting.err;
    EXPECT_EQ(last_line(empty_setting.out), "result: 2 passed, 0 failed");
    for (std::string_view option : {"--list", "--help", "--version"}) {
        EXPECT_EQ(run({option}, "x").status, 0) << option;
    }
}

TEST(Harness, SelectionThatCannotMeanWhatWasAskedIsAUsageError) {
    struct Row {
        std::vector<std::string_view> args;
        std::string_view error; // "" for a run that is not an error
    };
    // Each filter has to match something by itself: "drainz" is an error although "alpha" selects
    // two cases. The numeric rows step just outside the accepted range, such as
    // 18446744073709551616, one more than an unsigned 64-bit value can hold. Errors are compared
    // as prefixes, so a row may leave out the tail of the message.
    const Row rows[] = {
        {{"alphx"}, "error: no case name contains 'alphx'"},
        {{"alpha", "drainz"}, "error: no case name contains 'drainz'"},
        {{"--exact", "alph"}, "error: no case is named 'alph'"},
        {{"--exact", "alpha", "alph"}, "error: no case is named 'alph'"},
        {{"--skip", ""}, "error: option --skip needs a pattern that is not empty"},
        {{"--skip="}, "error: option --skip needs a pattern that is not empty"},
        {{"--color", "sometimes"}, "error: option --color takes auto, always or never"},
        {{"--repeat"}, "error: option --repeat needs a value"},
        {{"--repeat", "0"},
         "error: --repeat must be a whole number from 1 to 1000000000, got: '0'"},
        {{"--repeat=-2"}, "error: --repeat must be a whole number from 1 to 1000000000"},
        {{"--repeat=1000000001"}, "error: --repeat must be a whole number from 1 to 1000000000"},
        {{"--repeat", "5x"}, "error: --repeat must be a whole number"},
        {{"--shuffle-seed", "x"},
         "error: --shuffle-seed must be a whole number from 0 to 18446744073709551615, got: 'x'"},
        {{"--shuffle-seed=-1"}, "error: --shuffle-seed must be a whole number"},
        {{"--shuffle-seed=18446744073709551616"}, "error: --shuffle-seed must be a whole number"},
        {{"--shuffle-seed="}, "error: --shuffle-seed must be a whole number"},
        // Skipping everything was asked for: a green run of nothing.
        {{"--skip", "a"}, ""},
        {{"alpha", "--skip", "alpha"}, ""},
    };
    for (const auto& row : rows) {
        const HarnessRun result = run(row.args);
        const std::string what = row.args.empty() ? "" : std::string(row.args.back());
        if (row.error.empty()) {
            EXPECT_EQ(result.status, 0) << what;
            EXPECT_EQ(last_line(result.out), "result: 0 passed, 0 failed") << what;
        } else {
            EXPECT_EQ(result.status, 2) << what;
            EXPECT_TRUE(result.err.starts_with(row.error)) << result.err;
            // Empty standard output shows that the error came before any case was reported.
            EXPECT_EQ(result.out, "") << what;
        }
    }
}

TEST(Harness, PassingRunExitsZero) {
    const HarnessRun result = run({"alpha"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("test alpha ... ok\n"), std::string::npos);
    EXPECT_NE(result.out.find("test alpha_two ... ok\n"), std::string::npos);
    // Five cases in the table less the two selected.
    EXPECT_NE(result.out.find("3 filtered out"), std::string::npos);
    EXPECT_EQ(result.out.find("failures:"), std::string::npos);
    EXPECT_EQ(last_line(result.out), "result: 2 passed, 0 failed");
}

TEST(Harness, FailuresAreReportedWithTheirExactMessage) {
    // Other tests also run beta_fails and raise the counter, so only the difference is meaningful.
    const int before = cleanups;
    const HarnessRun result = run({});
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(cleanups, before + 1) << "the failed case's clean-up did not run";
    EXPECT_NE(result.out.find("test beta_fails ... FAILED\n"), std::string::npos);
    EXPECT_NE(result.out.find("test gamma_throws ... FAILED\n"), std::string::npos);
    // The block holds the check's message, both values, the source position and then the note the
    // case added before failing.
    EXPECT_NE(result.out.find(
                  "---- beta_fails ----\n"
                  "assertion `left == right` failed: beta got: \r<&>\x01 caf\xC3\xA9 \xE2\x82\xAC "
                  "\xF0\x9F\x98\x80 \xFF\n"
                  "  left: 3\n right: 4\nat tests/unit/harness_test.cpp:" +
                  std::to_string(beta_check_line) + "\nrun: probe\n"),
              std::string::npos)
        << result.out;
    // A plain exception is reported by its what() text.
    EXPECT_NE(result.out.find("---- gamma_throws ----\ngamma broke\n"), std::string::npos);
    EXPECT_EQ(last_line(result.out), "result: 3 passed, 2 failed");
}

TEST(Harness, ResultsDoNotDependOnTheThreadCount) {
    // Cases on several threads may finish in any order, so the verdict lines are sorted before
    // they are compared.
    auto verdicts = [](const std::string& out) {
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("test ")) {
                lines.push_back(line);
            }
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    const HarnessRun one = run({"--test-threads", "1"});
    const HarnessRun many = run({"--test-threads=8"});
    const HarnessRun from_setting = run({}, "3");
    EXPECT_EQ(verdicts(one.out), verdicts(many.out));
    EXPECT_EQ(verdicts(one.out), verdicts(from_setting.out));
    // Guards the two comparisons above, which would also hold if no verdict line had been found.
    EXPECT_EQ(verdicts(one.out).size(), 5u);
    // With one thread the cases end in registry order.
    EXPECT_LT(one.out.find("test alpha ..."), one.out.find("test alpha_two ..."));
    EXPECT_LT(one.out.find("test delta_slow ..."), one.out.find("test gamma_throws ..."));
}

TEST(Harness, JunitReportHoldsTheMessageEscaped) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("hook_chain_junit_" +
                       std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".xml");
    const std::string arg = "--junit=" + path.string();
    EXPECT_EQ(run({arg, "beta", "alpha_two"}).status, 101);
    // Binary mode keeps newline translation from altering the bytes under test.
    std::ifstream file(path, std::ios::binary);
    const std::string xml{std::istreambuf_iterator<char>(file), {}};
    // Closed before the removal, because Windows refuses to delete a file that is still open this
    // way.
    file.close();
    std::filesystem::remove(path);
    EXPECT_NE(xml.find("<testcase name=\"alpha_two\" classname=\"unit." +
                       std::string(platform_name()) + "\" time=\""),
              std::string::npos)
        << xml;
    // The attribute carries only the first line of the message, while the element body adds the
    // values and the position. The carriage return becomes a reference because an XML parser would
    // turn a raw one into a newline. The control character is not allowed in XML 1.0 even as a
    // reference, so it becomes U+FFFD, as does the stray byte.
    EXPECT_NE(
        xml.find(
            "<failure type=\"assertion\" message=\"assertion `left == right` failed: beta got: "
            "&#13;&lt;&amp;&gt;&#xFFFD; caf&#xE9; &#x20AC; &#x1F600; &#xFFFD;\">"
            "assertion `left == right` failed: beta got: &#13;&lt;&amp;&gt;"
            "&#xFFFD; caf&#xE9; &#x20AC; &#x1F600; &#xFFFD;\n  left: 3\n right: 4\nat "
            "tests/unit/harness_test.cpp:" +
            std::to_string(beta_check_line) + "</failure>"),
        std::string::npos)
        << xml;
    EXPECT_NE(xml.find("tests=\"2\" failures=\"1\""), std::string::npos);
    // Every character outside ASCII is a reference: the report's bytes are ASCII.
    EXPECT_TRUE(std::all_of(xml.begin(), xml.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the comparison
        // without the cast.
        return static_cast<unsigned char>(c) < 0x80;
    })) << xml;
}

// A report path that cannot work is found before any case runs: a usage error that names
// the path as given, and no case run.
TEST(Harness, AJunitPathThatCannotWorkIsAUsageErrorBeforeTheRun) {
    const auto scratch = std::filesystem::temp_directory_path() /
                         ("hook_chain_junit_paths_" +
                          std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(scratch / "a directory");
    // The temporary stream closes at the end of this statement, so the file exists before the runs
    // below.
    std::ofstream(scratch / "plain") << "x";
    // The first path needs a directory beneath a regular file; the second is itself a directory.
    for (const auto& given : {scratch / "plain" / "x" / "report.xml", scratch / "a directory"}) {
        const std::string arg = "--junit=" + given.string();
        const HarnessRun result = run({arg, "alpha"});
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_TRUE(result.err.starts_with("error: --junit " + given.string() + ": "))
            << result.err;
        EXPECT_EQ(result.out, "") << "cases ran";
    }
    // Missing directories are made, as other runners do.
    const auto deep = scratch / "test-results" / "deep" / "report.xml";
    EXPECT_EQ(run({"--junit", deep.string(), "alpha"}).status, 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(deep));
    std::filesystem::remove_all(scratch);
}

// The tasks of run_at_once run as part of the case: their notes are the case's, and what one
// throws reaches the case's thread once all have ended, the first by index.
TEST(Harness, TasksRunAtOnceBelongToTheCase) {
    CaseContext context;
    // Stays in place if nothing is thrown, so a lost failure shows up clearly in the comparison
    // below.
    std::string message = "<no failure>";
    std::atomic<int> ended{0};
    {
        // Declared after the context and closed before the expectations, so the context outlives
        // the scope that refers to it.
        const CaseContextScope scope(context);
        try {
            run_at_once(8, [&](std::size_t index) {
                // Noted before the possible failure, so the two failing tasks leave a note as well
                // and the total is 8.
                add_note("task " + std::to_string(index));
                if (index == 3 || index == 6) {
                    fail("task " + std::to_string(index) + " failed");
                }
                // Reached only by tasks that do not fail: 8 less tasks 3 and 6 leaves 6. A lower
                // count would mean that a failure had stopped other tasks.
                ended.fetch_add(1);
            });
        } catch (const CaseFailure& failure) {
            message = failure.message();
        }
    }
    EXPECT_EQ(message, "task 3 failed");
    EXPECT_EQ(ended.load(), 6);
    EXPECT_EQ(context.notes().size(), 8u);
}

} // namespace
} // namespace hook_chain::harness
