// The snapshot against what only POSIX makes easy: links, FIFOs and sockets in the home.
#include "fixtures/files.hpp"
#include "fixtures/paths.hpp"
#include "fixtures/platform.hpp"
#include "fixtures/snapshot.hpp"
#include "fixtures/spool_db.hpp"
#include "text/text.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace hook_chain {
namespace {
namespace fs = std::filesystem;

// A directory removed with everything under it at the end of the test.
struct TempDirectory {
    fs::path path = platform::make_private_temp_directory();
    ~TempDirectory() { platform::remove_tree(path); }
};

TEST(SandboxSnapshotPosix, LinksAreListedAsLinksAndTheirTargetsLeftAlone) {
    const TempDirectory outside;
    write_file(outside.path / "keep", "precious outside text");
    make_directories(outside.path / "dir");
    write_file(outside.path / "dir" / "inner", "also precious");
    {
        SpoolDb spool = SpoolDb::open(outside.path);
        spool.create_schema();
        spool.insert_message("outsider", "a row outside the home", 0, 0);
    }
    const auto before = fs::last_write_time(outside.path / "keep");

    const TempDirectory home;
    fs::create_symlink(outside.path / "keep", home.path / "to-file");
    fs::create_directory_symlink(outside.path / "dir", home.path / "to-dir");
    fs::create_symlink(outside.path / "spool.db", home.path / "spool.db");
    fs::create_symlink("../nowhere", home.path / "dangling");

    const std::string snapshot = snapshot_home(home.path);
    const std::string target = escape_for_report(to_utf8(outside.path));
    EXPECT_EQ(snapshot, "sandbox home " + escape_for_report(to_utf8(home.path)) +
                            " as the case left it:\n"
                            "  link \"dangling\" -> \"../nowhere\"\n"
                            "  link \"spool.db\" -> " +
                            target.substr(0, target.size() - 1) +
                            "/spool.db\"\n"
                            "  link \"to-dir\" -> " +
                            target.substr(0, target.size() - 1) +
                            "/dir\"\n"
                            "  link \"to-file\" -> " +
                            target.substr(0, target.size() - 1) + "/keep\"\n");
    EXPECT_EQ(read_file(outside.path / "keep"), "precious outside text");
    EXPECT_EQ(fs::last_write_time(outside.path / "keep"), before);
    EXPECT_EQ(read_file(outside.path / "dir" / "inner"), "also precious");
}

// A tool may replace the home itself: the root is looked at as every entry is, so a link in
// its place is listed as a link and whatever it names stays unread.
TEST(SandboxSnapshotPosix, AHomeReplacedByALinkIsListedAsALinkNeverEntered) {
    const TempDirectory outside;
    write_file(outside.path / "secret", "text outside the home");
    {
        SpoolDb spool = SpoolDb::open(outside.path);
        spool.create_schema();
        spool.insert_message("outsider", "a row outside the home", 0, 0);
    }
    const TempDirectory parent;
    const fs::path home = parent.path / "home";
    fs::create_directory_symlink(outside.path, home);

    const std::string snapshot = snapshot_home(home);
    EXPECT_EQ(snapshot, "sandbox home " + escape_for_report(to_utf8(home)) +
                            " as the case left it:\n"
                            "  link \".\" -> " +
                            escape_for_report(to_utf8(outside.path)) + "\n");

    // Anything else in the home's place is listed by its kind too, never opened as a directory.
    fs::remove(home);
    write_file(home, "a file where the home was");
    EXPECT_EQ(snapshot_home(home), "sandbox home " + escape_for_report(to_utf8(home)) +
                                       " as the case left it:\n"
                                       "  file \".\", 25 bytes: \"a file where the home was\"\n");
}

TEST(SandboxSnapshotPosix, FifosAndSocketsAreListedByKindAndNeverOpened) {
    const TempDirectory home;
    // A FIFO opened for reading would wait for a writer, and one named spool.db would be
    // handed to SQLite: the snapshot returning at all shows it opened neither.
    ASSERT_EQ(::mkfifo((home.path / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((home.path / "spool.db").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (home.path / "sock").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const std::string snapshot = snapshot_home(home.path);
    ::close(sock);
    EXPECT_EQ(snapshot, "sandbox home " + escape_for_report(to_utf8(home.path)) +
                            " as the case left it:\n"
                            "  fifo \"pipe\"\n"
                            "  socket \"sock\"\n"
                            "  fifo \"spool.db\"\n");
}

TEST(SandboxSnapshotPosix, ReadingRefusesAnythingButARegularFile) {
    const TempDirectory home;
    write_file(home.path / "file", "text");
    fs::create_symlink(home.path / "file", home.path / "link");
    ASSERT_EQ(::mkfifo((home.path / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(platform::read_regular_file(home.path / "file", 3), "tex");
    // Opened without waiting and refused unread, as a link is refused unopened.
    EXPECT_THROW(platform::read_regular_file(home.path / "pipe", 10), fs::filesystem_error);
    EXPECT_THROW(platform::read_regular_file(home.path / "link", 10), fs::filesystem_error);
    EXPECT_THROW(platform::read_regular_file(home.path, 10), fs::filesystem_error);
}

} // namespace
} // namespace hook_chain
