// The throw-away home directory of one case.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace hook_chain {

// Owns one sandbox home; releasing it deletes the directory with everything under it (the
// outcome of the removal is ignored). One owner: movable, not copyable; a moved-from home
// owns nothing.
//
// A home released while an exception unwinds the scope that made it (the case is failing)
// first hands a snapshot of itself (see snapshot.hpp) to the case's report, and when the user
// asked to keep the homes of failed cases it is kept, and reported as kept, instead of
// deleted. A home released in the normal course takes no snapshot.
class SandboxHome {
public:
    explicit SandboxHome(std::filesystem::path path)
        : path_(std::move(path)), exceptions_at_start_(std::uncaught_exceptions()) {}
    SandboxHome(SandboxHome&& other) noexcept
        : path_(std::exchange(other.path_, {})), exceptions_at_start_(std::uncaught_exceptions()) {}
    SandboxHome& operator=(SandboxHome&& other) noexcept;
    SandboxHome(const SandboxHome&) = delete;
    SandboxHome& operator=(const SandboxHome&) = delete;
    ~SandboxHome();

    // The home's absolute path.
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    void release() noexcept;

    std::filesystem::path path_;
    // Exceptions in flight when this owner began: more at its release means it is unwound.
    int exceptions_at_start_;
};

// Removes a tree without following symbolic links (a link is removed as a link). Entries the
// tool made read-only are made writable first. Returns whether the tree is gone.
bool remove_tree(const std::filesystem::path& path) noexcept;

// The assistant's settings for a tool path: its backslashes become forward slashes.
std::string settings_json(std::string_view tool_path);

inline constexpr std::string_view live_agent_ids_json = R"({"ids":[],"last_used":""})";

// Creates a new sandbox home in the system's temporary directory holding
// .claude/settings.json and .claude/LIVE_AGENT_IDS.json.
SandboxHome setup_home();

} // namespace hook_chain
