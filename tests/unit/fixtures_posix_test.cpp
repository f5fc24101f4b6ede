// Fixture behaviour that needs POSIX modes, symbolic links, the POSIX temporary-directory
// variables and SQLite's unix file system layer.
#include "fixtures/files.hpp"
#include "fixtures/paths.hpp"
#include "fixtures/platform.hpp"
#include "fixtures/sandbox_home.hpp"
#include "fixtures/spool_db.hpp"
#include "harness/case_context.hpp"
#include "harness/check.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace hook_chain {
namespace {
namespace fs = std::filesystem;

// Sets TMPDIR for the guard's lifetime and puts the old value back.
class ScopedTmpdir {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not stay valid after it. The variable belongs to the whole process, so setup_home sees
    // the new value while the guard lives.
    explicit ScopedTmpdir(const std::string& value) {
        if (const char* old = std::getenv("TMPDIR")) {
            old_ = old;
        }
        ::setenv("TMPDIR", value.c_str(), 1);
    }
    // A copy would put the old value back a second time, perhaps over a later change.
    ScopedTmpdir(const ScopedTmpdir&) = delete;
    ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;
    ~ScopedTmpdir() {
        // A variable that was not set before is removed again, not left behind as an empty one.
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    // Empty when TMPDIR was not set, which differs from set to an empty string.
    std::optional<std::string> old_;
};

// Returns the message of a failed setup_home. A home that is created after all is released at
// once, and the text returned then matches no expected message.
std::string setup_failure() {
    try {
        const SandboxHome home = setup_home();
    } catch (const harness::CaseFailure& failure) {
        return failure.message();
    }
    return "<no failure>";
}

TEST(SandboxHomePosix, IsAbsoluteWhenTmpdirIsRelative) {
    // Made before TMPDIR changes, so it lies in the usual place and can serve as the temporary
    // directory of the second home. The locals end in reverse order: the inner home goes first,
    // then the variable is restored, then this one is removed.
    const SandboxHome outer = setup_home();
    const fs::path relative = fs::relative(outer.path(), fs::current_path());
    ASSERT_TRUE(relative.is_relative()) << relative;
    const ScopedTmpdir tmpdir(relative.string());
    const SandboxHome home = setup_home();
    EXPECT_TRUE(home.path().is_absolute()) << home.path();
    // Asks whether both are the same directory, since the two paths may be spelled differently.
    EXPECT_TRUE(fs::equivalent(home.path().parent_path(), outer.path())) << home.path();
}

TEST(SandboxHomePosix, AMissingTemporaryDirectoryIsNamed) {
    const SandboxHome outer = setup_home();
    const fs::path missing = outer.path() / "missing";
    const ScopedTmpdir tmpdir(missing.string());
    // No directory was created, so the report shows the name pattern with its X's still in place.
    EXPECT_EQ(setup_failure(), "setup failed: create temporary directory " +
                                   to_utf8(missing / "hook_chain-XXXXXX") +
                                   ": No such file or directory");
}

// A directory below `base` whose path is `length` bytes long.
fs::path directory_of_length(const fs::path& base, std::size_t length) {
    // `base` must be shorter than `length`; a longer one would come back as it is.
    fs::path path = base;
    while (to_utf8(path).size() < length) {
        // The 1 is for the slash that joining adds. With 201 bytes left, a name of 200 would leave
        // room for no further name, so 150 are taken, then a slash and 50.
        const std::size_t left = length - to_utf8(path).size() - 1;
        // Names of at most 200 bytes, and never a last one too short to be a name.
        const std::size_t name = left > 200 ? (left - 200 < 2 ? 150 : 200) : left;
        path /= std::string(name, 'd');
    }
    make_directories(path);
    return path;
}

// A failure in opening or in creating the schema is returned alike, as its message.
std::string open_failure(const fs::path& perch) {
    try {
        SpoolDb::open(perch).create_schema();
    } catch (const harness::CaseFailure& failure) {
        return failure.message();
    }
    return "<no failure>";
}

TEST(SpoolDbPosix, APathLongerThanSQLiteOpensIsNamedAsTheCause) {
    // SQLite's unix layer takes paths of 512 bytes, less the 8 that its journal's name adds.
    const SandboxHome home = setup_home();
    // "/spool.db" takes 9 bytes, so a directory of 495 gives a database path of exactly 504, the
    // longest that opens.
    const fs::path fits = directory_of_length(home.path() / "a", 504 - 9); // + "/spool.db"
    EXPECT_EQ(open_failure(fits), "<no failure>");
    // One byte more is the shortest path that fails, so the two cases together fix the limit from
    // both sides.
    const fs::path too_long = directory_of_length(home.path() / "b", 505 - 9);
    EXPECT_EQ(open_failure(too_long),
              "setup failed: open database " + to_utf8(too_long / "spool.db") +
                  ": unable to open database file (SQLite code 14); the path is 505 bytes long, "
                  "longer than the 504 bytes SQLite can open");
}

TEST(SandboxHomePosix, IsPrivateToTheUser) {
    const SandboxHome home = setup_home();
    // The mask drops the set-id and sticky bits, leaving the plain mode, which must be 0700.
    EXPECT_EQ(fs::status(home.path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(SandboxHomePosix, ReleaseRemovesLinksButNotWhatTheyPointAt) {
    // Not a SandboxHome, so nothing removes it on its own; the end of the test does.
    const fs::path outside = platform::make_private_temp_directory();
    write_file(outside / "keep", "precious");
    make_directories(outside / "dir");
    write_file(outside / "dir" / "inner", "also precious");
    const auto read_only = fs::perms::owner_read | fs::perms::owner_exec;
    // If the release followed a link and made its target writable in order to empty it, this mode
    // would change, and the check after the release would show it.
    fs::permissions(outside / "dir", read_only);
    fs::path path;
    {
        const SandboxHome home = setup_home();
        // Copied, because it is still needed once the home is gone.
        path = home.path();
        make_directories(path / ".qel" / "locked");
        fs::create_directory_symlink(outside / "dir", path / "link-to-outside");
        fs::create_symlink(outside / "keep", path / ".qel" / "link-to-file");
        fs::create_directory_symlink(outside, path / ".qel" / "locked" / "link");
        // Comes last, as no link could be added to the directory afterwards. Without write
        // permission an ordinary user cannot remove its entries either, so the release has to give
        // the permission back to real directories while it leaves the targets of links alone.
        fs::permissions(path / ".qel" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(path_exists(path));
    EXPECT_EQ(read_file(outside / "keep"), "precious");
    EXPECT_EQ(read_file(outside / "dir" / "inner"), "also precious");
    EXPECT_EQ(fs::status(outside / "dir").permissions() & fs::perms::all, read_only)
        << "removal changed the permissions of a link's target";
    // Needed before the clean-up, which could not delete `inner` from a directory without write
    // permission.
    fs::permissions(outside / "dir", fs::perms::owner_all);
    fs::remove_all(outside);
}

// A home that cannot be removed is named with the reason, and nothing else changes: /proc/self
// is a link that nobody may remove (removing it touches nothing).
TEST(SandboxHomePosix, AHomeThatCannotBeRemovedIsNamedWithTheReason) {
    harness::CaseContext context;
    {
        // Declared before the home and so ended after it: the warning is raised while the home is
        // being released, and the context must still be in place to receive it.
        const harness::CaseContextScope scope(context);
        const SandboxHome home("/proc/self");
    }
    // Stops the test when there is no warning, since front() below needs one.
    ASSERT_EQ(context.warnings().size(), 1u);
    const std::string prefix = "could not remove sandbox home /proc/self: ";
    EXPECT_TRUE(context.warnings().front().starts_with(prefix)) << context.warnings().front();
    // The reason's wording is the system's, so only its presence is checked.
    EXPECT_GT(context.warnings().front().size(), prefix.size()) << "no reason";
    EXPECT_TRUE(context.notes().empty()) << "a home released normally takes no snapshot";
}

TEST(FilesPosix, ADanglingLinkDoesNotExist) {
    const SandboxHome home = setup_home();
    // The target is never created. The link itself is there, so path_exists must be judging what
    // it leads to.
    fs::create_symlink(home.path() / "missing", home.path() / "dangling");
    EXPECT_FALSE(path_exists(home.path() / "dangling"));
    // A new home already holds `.claude`, so this link has a target.
    fs::create_symlink(home.path() / ".claude", home.path() / "to-dir");
    EXPECT_TRUE(path_exists(home.path() / "to-dir"));
}

} // namespace
} // namespace hook_chain
