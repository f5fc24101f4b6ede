#include "platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>

namespace hook_chain::platform {

std::filesystem::path make_private_temp_directory() {
    // temp_directory_path honours TMPDIR. mkdtemp creates the directory with mode 0700.
    std::string pattern = (std::filesystem::temp_directory_path() / "hook_chain-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::filesystem::filesystem_error("create temporary directory", pattern,
                                                std::error_code(errno, std::generic_category()));
    }
    return pattern;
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
