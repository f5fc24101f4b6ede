/*
 * Calls run_zav with string streams in place of the standard ones, so that a test gets the exit
 * code and both outputs as one Outcome. env_for builds the environment that run takes.
 */
#include "support/zav_run.hpp"

#include "support/temp_home.hpp"
#include "utf8_path.hpp"

#include <algorithm>
#include <sstream>
#include <utility>

namespace zav::testing {

Outcome run(std::vector<std::string> args, Env env, std::string input, Clock clock) {
    Invocation inv;
    inv.args = std::move(args);
    inv.env = env_from_map(std::move(env));
    inv.clock = std::move(clock);
    std::istringstream in(std::move(input));
    std::ostringstream out;
    std::ostringstream err;
    Outcome outcome;
    outcome.exit_code = run_zav(inv, in, out, err);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

Env env_for(const TempHome& home, const std::optional<std::string>& session) {
    Env env{{"QEL_HOME", path_to_utf8(home.path())}};
    if (session) {
        env["ZAV_SESSION_ID"] = *session;
    }
    return env;
}

int line_count(const std::string& text) {
    const auto feeds = std::count(text.begin(), text.end(), '\n');
    // The empty check comes first because back() needs a character. "a\nb" has one feed and a
    // partial line, so 2; "a\n" gives 1 and empty text 0.
    const bool partial = !text.empty() && text.back() != '\n';
    return static_cast<int>(feeds) + (partial ? 1 : 0);
}

} // namespace zav::testing
