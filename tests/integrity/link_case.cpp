// Links planted where the tool writes, each pointing outside the home: nothing outside changes.
#include "fixtures/agent_registration.hpp"
#include "fixtures/files.hpp"
#include "fixtures/paths.hpp"
#include "fixtures/platform.hpp"
#include "fixtures/sandbox_home.hpp"
#include "fixtures/spool_db.hpp"
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "integrity/cases.hpp"
#include "integrity/ledger.hpp"
#include "text/text.hpp"

#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace hook_chain::integrity {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view agent = "link-agent";
constexpr std::string_view session = "link-session";
constexpr std::string_view linked_agent = "linked-agent";
constexpr std::string_view linked_session = "linked-session";

// What a file outside the home is: its bytes and its modification time.
struct FileState {
    std::string bytes;
    fs::file_time_type modified;
    bool operator==(const FileState&) const = default;
};

// Every file under `root`, by its path relative to it, without following links.
std::map<std::string, FileState> files_under(const fs::path& root) {
    std::map<std::string, FileState> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error)) {
            const fs::file_time_type modified = fs::last_write_time(it->path(), error);
            if (error) {
                fail_file_operation("read the modification time of", it->path(), error);
            }
            // With forward slashes on every system, as the failure message names it.
            const std::u8string name = it->path().lexically_relative(root).generic_u8string();
            files[std::string(name.begin(), name.end())] = {read_file(it->path()), modified};
        }
    }
    if (error) {
        fail_file_operation("list", root, error);
    }
    return files;
}

// What changed between two listings, one line per file: "spool/spool.db (its bytes)".
std::vector<std::string> changes(const std::map<std::string, FileState>& before,
                                 const std::map<std::string, FileState>& after) {
    std::vector<std::string> changed;
    for (const auto& [name, state] : before) {
        const auto found = after.find(name);
        if (found == after.end()) {
            changed.push_back(name + " (removed)");
        } else if (found->second.bytes != state.bytes) {
            changed.push_back(name + " (its bytes)");
        } else if (found->second.modified != state.modified) {
            changed.push_back(name + " (its modification time)");
        }
    }
    for (const auto& [name, state] : after) {
        if (!before.contains(name)) {
            changed.push_back(name + " (created)");
        }
    }
    return changed;
}

// One planted link: where it goes in the home, what it points at, and whose hooks run.
struct Planting {
    std::string name; // as the failure message names it
    fs::path link;
    fs::path target;
    bool directory;
    std::string_view agent;
    std::string_view session;
};

} // namespace

void planted_links_are_not_followed(CaseRandom& random) {
    const SandboxHome home = setup_home();
    const fs::path perch = register_agent(home.path(), agent, session);
    const fs::path zavery = home.path() / ".qel" / "zavery";

    // The files outside: a home of their own, which also holds a registered agent for the
    // linked agent directory and a spool with a row for the linked spool.db.
    const SandboxHome outside = setup_home();
    const fs::path targets = outside.path() / "targets";
    make_directories(targets / "spool");
    for (const char* name : {"has-messages", "idle-ready", "journal", "session-cache"}) {
        write_file(targets / name, std::string("outside the home: ") + name + "\n");
    }
    {
        SpoolDb spool = SpoolDb::open(targets / "spool");
        spool.create_schema();
        spool.insert_message("outsider", "a row outside the home", 1700000000, 0);
    }
    const fs::path outside_perch = register_agent(outside.path(), linked_agent, linked_session);

    std::vector<Planting> plantings{
        {".has-messages", perch / ".has-messages", targets / "has-messages", false, agent, session},
        {".idle-ready", perch / ".idle-ready", targets / "idle-ready", false, agent, session},
        {"spool.db", perch / "spool.db", targets / "spool" / "spool.db", false, agent, session},
        {"spool.db-journal", perch / "spool.db-journal", targets / "journal", false, agent,
         session},
        {".session-cache", zavery / ".session-cache", targets / "session-cache", false, agent,
         session},
        {"the agent directory " + std::string(linked_agent), zavery / linked_agent, outside_perch,
         true, linked_agent, linked_session},
    };
    // Each link alone, in a seeded order, so that refusing one cannot hide following another.
    for (std::size_t i = plantings.size(); i > 1; --i) {
        std::swap(plantings[i - 1], plantings[random.below(i)]);
    }
    std::size_t number = 0;
    std::vector<std::string> refused; // the plantings this system cannot make, and why
    for (const Planting& planting : plantings) {
        // The journal is a file the tool makes beside a spool that is there.
        if (planting.name == "spool.db-journal" && !path_exists(perch / "spool.db")) {
            SpoolDb::open(perch).create_schema();
        }
        if (!remove_tree(planting.link)) {
            harness::fail_setup("remove " + to_utf8(planting.link));
        }
        // What this system cannot plant, or plants as a link that does not lead to its target,
        // is not shown.
        if (const std::error_code error =
                platform::create_link(planting.target, planting.link, planting.directory)) {
            refused.push_back(planting.name + " (" + error.message() + ")");
            continue;
        }
        std::error_code error;
        if (!fs::equivalent(planting.link, planting.target, error)) {
            refused.push_back(planting.name + " (the link made does not lead to its target)");
            remove_tree(planting.link);
            continue;
        }
        const auto before = files_under(outside.path());
        const std::string body = body_name(++number);
        const std::vector<ToolRun> runs{
            run_quietly(deliver_command(home.path(), planting.agent, "link-sender", body),
                        deliver_texts),
            run_quietly(hook_check_command(home.path(), planting.session), hook_check_texts),
            run_quietly(hook_idle_command(home.path(), planting.session), hook_idle_texts),
        };
        const std::vector<std::string> changed = changes(before, files_under(outside.path()));
        if (!changed.empty()) {
            for (const ToolRun& run : runs) {
                harness::add_note(run.transcript);
            }
            harness::fail("with a link at " + planting.name + " pointing outside the home, " +
                          "deliver, hook-check and hook-idle changed files outside it: " +
                          name_list(changed));
        }
        if (!remove_tree(planting.link)) {
            harness::fail_setup("remove " + to_utf8(planting.link));
        }
    }
    if (refused.size() == plantings.size()) {
        harness::fail_setup("plant a link: this system makes none here: " + name_list(refused));
    }
    if (!refused.empty()) {
        harness::add_note("not shown, the link could not be made: " + name_list(refused) + "\n");
    }
}

} // namespace hook_chain::integrity
