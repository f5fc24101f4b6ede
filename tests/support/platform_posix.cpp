#include "platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>

namespace hook_chain::platform {

namespace {

// The system's temporary directory as the first of TMPDIR, TMP, TEMP and TEMPDIR that is set
// and not empty names it (as the C++ library reads them), else /tmp; made absolute against
// the current directory, so that a tool that changes its directory still finds what lies in
// it. Unlike temp_directory_path, it does not check that the directory exists: creating a
// directory in it then fails naming the path.
std::filesystem::path temp_directory() {
    const char* value = nullptr;
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            break;
        }
        value = nullptr;
    }
    const std::filesystem::path path = value != nullptr ? value : "/tmp";
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        throw std::filesystem::filesystem_error("make the temporary directory absolute", path,
                                                error);
    }
    return absolute;
}

} // namespace

std::filesystem::path make_private_temp_directory() {
    // mkdtemp creates the directory with mode 0700.
    const std::string pattern = (temp_directory() / "hook_chain-XXXXXX").string();
    std::string path = pattern;
    if (::mkdtemp(path.data()) == nullptr) {
        // Named by the pattern: what mkdtemp left in the name on failure was never created.
        throw std::filesystem::filesystem_error("create temporary directory", pattern,
                                                std::error_code(errno, std::generic_category()));
    }
    return path;
}

bool remove_tree(const std::filesystem::path& path) noexcept {
    namespace fs = std::filesystem;
    // remove_all removes a symbolic link as a link and never descends through one.
    std::error_code error;
    fs::remove_all(path, error);
    if (!error) {
        return true;
    }
    // A directory without write permission blocks removal: give the owner access to
    // everything below, never through a link, and retry.
    const auto options = fs::perm_options::add | fs::perm_options::nofollow;
    fs::permissions(path, fs::perms::owner_all, options, error);
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (!it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, options, ignored);
        }
    }
    fs::remove_all(path, error);
    return !error;
}

std::uint64_t current_process_id() {
    return static_cast<std::uint64_t>(::getpid());
}

} // namespace hook_chain::platform
