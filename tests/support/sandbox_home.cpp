#include "sandbox_home.hpp"

#include "check.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "tool_path.hpp"

#include <algorithm>

namespace hook_chain {
namespace fs = std::filesystem;

SandboxHome& SandboxHome::operator=(SandboxHome&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) {
            remove_tree(path_);
        }
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

SandboxHome::~SandboxHome() {
    if (!path_.empty()) {
        remove_tree(path_);
    }
}

bool remove_tree(const fs::path& path) noexcept {
    return platform::remove_tree(path);
}

std::string settings_json(std::string_view tool_path) {
    std::string forward(tool_path);
    std::ranges::replace(forward, '\\', '/');
    return R"({"env":{"ZAV":")" + forward + R"(","LIVE":")" + forward + R"( live"},"hooks":{}})";
}

SandboxHome setup_home() {
    fs::path path;
    try {
        path = platform::make_private_temp_directory();
    } catch (const fs::filesystem_error& error) {
        fail_file_operation("create temporary directory", error.path1(), error.code());
    }
    SandboxHome home(std::move(path));
    const fs::path claude = home.path() / ".claude";
    make_directories(claude);
    write_new_file(claude / "settings.json", settings_json(tool_path()));
    write_new_file(claude / "LIVE_AGENT_IDS.json", live_agent_ids_json);
    return home;
}

} // namespace hook_chain
