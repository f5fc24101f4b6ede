/*
 * Picks a handler by the first argument and returns its exit status. Help and version text go to
 * `out` with status 0; a missing or unknown command, or a wrong argument count for deliver, puts
 * the usage on `err` with status 2. The same Invocation is passed on to whichever handler runs.
 */
#include "zav/run.hpp"

#include "deliver.hpp"
#include "hooks.hpp"
#include "report.hpp"

#include <ostream>
#include <string_view>
#include <utility>

namespace zav {

namespace {

constexpr std::string_view usage = "usage: zav deliver AGENT SENDER   store the message on stdin "
                                   "for AGENT, sent by SENDER\n"
                                   "       zav hook-check             hook run while an agent "
                                   "works: hand over its pending messages\n"
                                   "       zav hook-idle              hook run when an agent "
                                   "stops: mark it idle\n"
                                   "       zav --help | --version\n";

constexpr int usage_error = 2;

} // namespace

// The returned lookup owns the map, so it can outlive the caller's. A variable set to an empty
// string is still found; only an absent name gives nullopt.
EnvLookup env_from_map(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        const auto found = vars.find(name);
        if (found == vars.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

// Does nothing when no seam is set; otherwise the seam runs to its end before the caller goes on.
void reach(const Invocation& inv, std::string_view moment) {
    if (inv.seam) {
        inv.seam(moment);
    }
}

int run_zav(const Invocation& inv, std::istream& in, std::ostream& out, std::ostream& err) {
    const std::vector<std::string>& args = inv.args;
    if (args.empty()) {
        err << usage << std::flush;
        return usage_error;
    }
    const std::string& command = args.front();
    if (command == "--help" || command == "-h") {
        out << usage << std::flush;
        return 0;
    }
    if (command == "--version") {
        // ZAV_VERSION must be a string literal, since it is joined to its neighbours at compile
        // time.
        out << "zav " ZAV_VERSION "\n" << std::flush;
        return 0;
    }
    // The hooks ignore extra arguments: a hook setting with a stray word must not break them.
    if (command == "hook-check") {
        return hook_check(inv, in, out, err);
    }
    if (command == "hook-idle") {
        return hook_idle(inv, in, err);
    }
    if (command == "deliver") {
        // The command itself is args[0], so three entries mean AGENT and SENDER were both given.
        if (args.size() == 3) {
            return deliver(inv, args[1], args[2], in, err);
        }
        report(err, command, "expects two arguments, AGENT and SENDER");
    } else {
        // The unknown word goes in the text, where report() masks control characters, and not in
        // the command's place, where it would not.
        report(err, "usage", "unknown command \"" + command + "\"");
    }
    err << usage << std::flush;
    return usage_error;
}

} // namespace zav
