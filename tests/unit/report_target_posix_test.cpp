// Where --junit writes on POSIX, with what only POSIX tests make easily: links, FIFOs and
// devices. A link is followed and its target replaced, the link kept; a FIFO or a device is
// written in place and stays what it is.
#include "harness/report_target.hpp"
#include "harness/run_cases.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace hook_chain::harness {
namespace {
namespace fs = std::filesystem;

// Runs a registry of one case that does nothing through run_cases, with --junit pointing at a
// prepared path, then inspects the file system. As the case itself has nothing to fail on, the
// exit status reflects how the report was handled. Each test lays out its links, FIFO or directory
// in a fresh Scratch before the run, since the kind of file found at the path is what is being
// tested. Two tests also construct ReportTarget directly, to see its decision or its error without
// a run.
void passes() {}
const CaseDescriptor registry[] = {
    {"passes", "unit", 1, 1, 1, 1, false, false, CaseKind::unit, passes},
};

int run_with_report(const fs::path& report) {
    std::ostringstream out;
    std::ostringstream err;
    // Stays a named local because args only views its characters; a temporary string would be gone
    // before run_cases reads it.
    const std::string arg = "--junit=" + report.string();
    const std::string_view args[] = {arg};
    Invocation invocation;
    invocation.program = "unit";
    invocation.args = args;
    return run_cases("unit", registry, invocation, out, err);
}

// Reads until end of file. A path that cannot be opened gives an empty string, so the callers'
// prefix checks fail instead of throwing. On a FIFO the open waits for a writer and the end comes
// when the writer closes.
std::string read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

class Scratch {
public:
    // The process id and test name keep tests running in parallel apart; clearing first removes
    // what an earlier process with the same id may have left.
    Scratch()
        : path_(fs::temp_directory_path() /
                ("hook_chain_report_target_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { fs::remove_all(path_); }
    const fs::path& path() const noexcept { return path_; }

private:
    fs::path path_;
};

TEST(ReportTargetPosix, ALinkIsFollowedAndKeptItsTargetReplacedInItsOwnDirectory) {
    const Scratch scratch;
    fs::create_directory(scratch.path() / "elsewhere");
    std::ofstream(scratch.path() / "elsewhere" / "report.xml") << "old";
    // Relative targets resolve from the directory holding the link: report.xml leads to hop, and
    // hop to elsewhere/report.xml.
    fs::create_symlink("elsewhere/report.xml", scratch.path() / "hop");
    fs::create_symlink("hop", scratch.path() / "report.xml");
    ASSERT_EQ(run_with_report(scratch.path() / "report.xml"), 0);
    EXPECT_TRUE(fs::is_symlink(scratch.path() / "report.xml"));
    EXPECT_TRUE(fs::is_symlink(scratch.path() / "hop"));
    EXPECT_TRUE(read(scratch.path() / "elsewhere" / "report.xml").starts_with("<?xml"));
    // Nothing left beside the link or the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), {}), 3);
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path() / "elsewhere"), {}), 1);
}

TEST(ReportTargetPosix, ALinkToNothingCreatesItsTarget) {
    const Scratch scratch;
    // Neither the file nor its directory results exists yet, so the run has to create both.
    fs::create_symlink("results/report.xml", scratch.path() / "report.xml");
    ASSERT_EQ(run_with_report(scratch.path() / "report.xml"), 0);
    EXPECT_TRUE(fs::is_symlink(scratch.path() / "report.xml"));
    EXPECT_TRUE(read(scratch.path() / "results" / "report.xml").starts_with("<?xml"));
}

TEST(ReportTargetPosix, AFifoIsWrittenInPlaceAndStaysAFifo) {
    const Scratch scratch;
    const fs::path fifo = scratch.path() / "report.xml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    // The reader needs its own thread: opening a FIFO blocks until the other end is opened too.
    std::thread reader([&] { received = read(fifo); });
    const int status = run_with_report(fifo);
    // Joined before received is examined, as the other thread writes it.
    reader.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(received.starts_with("<?xml")) << received;
    EXPECT_TRUE(received.ends_with("</testsuite>\n")) << received;
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), {}), 1);
}

TEST(ReportTargetPosix, ADeviceIsWrittenInPlaceNeverReplaced) {
    const ReportTarget target("/dev/null");
    EXPECT_TRUE(target.in_place());
    EXPECT_EQ(target.write_path(), fs::path("/dev/null"));
    EXPECT_EQ(run_with_report("/dev/null"), 0);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(ReportTargetPosix, ADirectoryThatTakesNoFileIsFoundBeforeTheRun) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into a directory without write permission";
    }
    const Scratch scratch;
    fs::create_directory(scratch.path() / "locked");
    // Without write permission the directory can still be listed and entered, but no file can be
    // created in it.
    fs::permissions(scratch.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const fs::path given = scratch.path() / "locked" / "report.xml";
    try {
        const ReportTarget target(given);
        ADD_FAILURE() << "no error";
    } catch (const ReportTargetError& error) {
        EXPECT_EQ(error.message, "--junit " + given.string() + ": create a file in " +
                                     (scratch.path() / "locked").string() + ": Permission denied");
    }
    fs::permissions(scratch.path() / "locked", fs::perms::owner_all);
}

} // namespace
} // namespace hook_chain::harness
