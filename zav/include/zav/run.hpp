// The whole zav program as one call, so that it can run in-process: main() only wires the real
// arguments, environment and standard streams into run_zav.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav {

// Looks up an environment variable by name; nullopt when it is not set. Values are UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The current time in Unix seconds.
using Clock = std::function<std::int64_t()>;

// Called when a run reaches one of its named moments ("hook-check:commit", ...), so that a test
// can stall a run there: to kill it at that very moment, or to see what another run does
// meanwhile. The zav executable sets none.
using Seam = std::function<void(std::string_view moment)>;

struct Invocation {
    // The arguments after the program name, UTF-8.
    std::vector<std::string> args;
    // An empty lookup behaves as an empty environment.
    EnvLookup env;
    // An empty clock means the system clock.
    Clock clock;
    // An empty seam does nothing.
    Seam seam;
};

// Calls inv.seam at `moment` when there is one.
void reach(const Invocation& inv, std::string_view moment);

// An environment lookup over a fixed set of variables (a copy of `vars`).
EnvLookup env_from_map(std::map<std::string, std::string> vars);

// Runs one zav command. `in` is the command's standard input (read in full by the commands that
// take input), `out` and `err` its standard output and error. Returns the exit code.
// Safe to call from several threads at once with separate streams.
int run_zav(const Invocation& inv, std::istream& in, std::ostream& out, std::ostream& err);

} // namespace zav
