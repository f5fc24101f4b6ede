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

std::uint64_t current_process_id() {
    return static_cast<std::uint64_t>(::getpid());
}

} // namespace hook_chain::platform
