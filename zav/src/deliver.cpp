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
    // All or nothing, as the sender sees it: exit 0 means stored and announced, anything else
    // means nothing stored, so a retry is safe. The sentinel is made inside the write
    // transaction, before the row is committed: a failure to make it rolls the row back, and a
    // sentinel whose row never came is harmless (hook-check finds nothing and clears it). As
    // hook-check removes the sentinel only while it holds the same lock, a sentinel made here is
    // never lost to a hook-check that does not see this row.
    const Directory perch(dir);
    SpoolTransaction transaction(perch.database_path("spool.db"), sqlite::OpenMode::create_missing,
                                 database_open_flags());
    transaction.append(sender, body, unix_now(inv.clock));
    perch.touch(".has-messages");
    transaction.commit();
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
