#include "deliver.hpp"

#include "clock.hpp"
#include "data_home.hpp"
#include "directory.hpp"
#include "files.hpp"
#include "names.hpp"
#include "registry.hpp"
#include "report.hpp"
#include "spool.hpp"
#include "utf8_path.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

namespace zav {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view command = "deliver";

int store(const Invocation& inv, const std::string& agent, const std::string& sender,
          std::istream& in, std::ostream& err) {
    // The body is read first so that the writer on the other end of stdin is never cut off.
    const std::string body = read_all(in);
    if (!is_plain_name(agent)) {
        report(err, command, "invalid agent name \"" + agent + "\"");
        return 1;
    }
    const std::optional<fs::path> home = data_home(inv.env);
    if (!home) {
        report(err, command, "no data home: neither QEL_HOME nor HOME is set");
        return 1;
    }
    const fs::path dir = agent_dir(registry_dir(*home), agent);
    const fs::path info = dir / "info.json";
    std::error_code ec;
    if (!fs::is_regular_file(info, ec)) {
        report(err, command, "agent \"" + agent + "\" is not registered: no " + path_to_utf8(info));
        return 1;
    }
    // Exit 0 means stored and announced; an exit of its own other than 0 means nothing was
    // stored, so a retry is safe (a kill may leave either). The sentinel is made inside the
    // write transaction, before the row is committed, and under the directory's lock, which
    // hook-check holds from its commit to removing the sentinel: a hook-check that took the
    // rows before this one cannot remove this row's sentinel, and a kill at any moment leaves
    // a committed row with its sentinel.
    const Directory perch(dir);
    SpoolTransaction transaction(perch.database_path("spool.db"), sqlite::OpenMode::create_missing,
                                 database_open_flags());
    transaction.append(sender, body, unix_now(inv.clock));
    const DirectoryLock lock = perch.lock(sentinel_lock_patience);
    const bool announced = perch.kind(has_messages) == EntryKind::file;
    perch.touch(has_messages);
    reach(inv, "deliver:commit");
    try {
        transaction.commit();
    } catch (const std::exception&) {
        // A failed commit (a full disk) stores nothing: a sentinel made for this row only would
        // be stale. One that was there already may announce earlier rows and stays.
        if (!announced) {
            try {
                perch.remove(has_messages);
            } catch (const std::exception&) {
                // Only stale; the commit's failure is what the sender must hear.
            }
        }
        throw;
    }
    return 0;
}

} // namespace

int deliver(const Invocation& inv, const std::string& agent, const std::string& sender,
            std::istream& in, std::ostream& err) {
    try {
        return store(inv, agent, sender, in, err);
    } catch (const std::exception& e) {
        report(err, command, e.what());
    } catch (...) {
        report(err, command, "unexpected failure");
    }
    return 1;
}

} // namespace zav
