/*
 * Builds a case's home directory and tears it down again. setup_home creates the private
 * directory, hands it to a SandboxHome at once and only then fills it, so a failed write still
 * ends in release. The destructor and the move assignment both go through release too, which
 * chooses between deleting the tree and, during unwinding, reporting and perhaps keeping it.
 */
#include "sandbox_home.hpp"

#include "case_context.hpp"
#include "check.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "snapshot.hpp"
#include "tool_path.hpp"

#include <algorithm>

namespace hook_chain {
namespace fs = std::filesystem;

SandboxHome& SandboxHome::operator=(SandboxHome&& other) noexcept {
    if (this != &other) {
        // The home held so far goes first, or its directory would be left behind.
        // exceptions_at_start_ is not taken from other: it belongs to this owner's scope.
        release();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

SandboxHome::~SandboxHome() {
    release();
}

void SandboxHome::release() noexcept {
    if (path_.empty()) {
        return;
    }
    // Emptying path_ before the work makes a second release do nothing. An owner that began with 0
    // exceptions in flight and sees 1 here is being unwound; one created during unwinding starts
    // at 1 and is deleted plainly.
    const fs::path path = std::exchange(path_, {});
    if (std::uncaught_exceptions() > exceptions_at_start_) {
        // The snapshot goes after the transcripts of the case's runs; it never throws, and a
        // report that cannot take it loses only the note.
        try {
            harness::add_note(snapshot_home(path));
        } catch (...) {
        }
        if (harness::keeps_failed_homes()) {
            try {
                harness::note_kept_home(to_utf8(path));
                return;
            } catch (...) {
                // A home nobody is told about is not kept.
            }
        }
    }
    remove_tree(path);
}

bool remove_tree(const fs::path& path) noexcept {
    return platform::remove_tree(path);
}

std::string settings_json(std::string_view tool_path) {
    std::string forward(tool_path);
    // A backslash would begin an escape in the JSON strings below: C:\t\x goes in as C:/t/x.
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
