// Fixture behaviour that needs POSIX modes and symbolic links.
#include "files.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "sandbox_home.hpp"

#include <gtest/gtest.h>

namespace hook_chain {
namespace {
namespace fs = std::filesystem;

TEST(SandboxHomePosix, IsPrivateToTheUser) {
    const SandboxHome home = setup_home();
    EXPECT_EQ(fs::status(home.path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(SandboxHomePosix, ReleaseRemovesLinksButNotWhatTheyPointAt) {
    const fs::path outside = platform::make_private_temp_directory();
    write_file(outside / "keep", "precious");
    make_directories(outside / "dir");
    write_file(outside / "dir" / "inner", "also precious");
    const auto read_only = fs::perms::owner_read | fs::perms::owner_exec;
    fs::permissions(outside / "dir", read_only);
    fs::path path;
    {
        const SandboxHome home = setup_home();
        path = home.path();
        make_directories(path / ".qel" / "locked");
        fs::create_directory_symlink(outside / "dir", path / "link-to-outside");
        fs::create_symlink(outside / "keep", path / ".qel" / "link-to-file");
        fs::create_directory_symlink(outside, path / ".qel" / "locked" / "link");
        fs::permissions(path / ".qel" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(path_exists(path));
    EXPECT_EQ(read_file(outside / "keep"), "precious");
    EXPECT_EQ(read_file(outside / "dir" / "inner"), "also precious");
    EXPECT_EQ(fs::status(outside / "dir").permissions() & fs::perms::all, read_only)
        << "removal changed the permissions of a link's target";
    fs::permissions(outside / "dir", fs::perms::owner_all);
    fs::remove_all(outside);
}

TEST(FilesPosix, ADanglingLinkDoesNotExist) {
    const SandboxHome home = setup_home();
    fs::create_symlink(home.path() / "missing", home.path() / "dangling");
    EXPECT_FALSE(path_exists(home.path() / "dangling"));
    fs::create_symlink(home.path() / ".claude", home.path() / "to-dir");
    EXPECT_TRUE(path_exists(home.path() / "to-dir"));
}

} // namespace
} // namespace hook_chain
