// Runs zav in-process and collects what it did.
#pragma once

#include "zav/run.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zav::testing {

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

using Env = std::map<std::string, std::string>;

class TempHome;

// QEL_HOME pointing at `home` and, when given, ZAV_SESSION_ID.
Env env_for(const TempHome& home, const std::optional<std::string>& session = std::nullopt);

// Runs zav with `args`, the environment `env` (nothing else) and `input` on stdin.
Outcome run(std::vector<std::string> args, Env env, std::string input = {}, Clock clock = {});

// The number of lines in `text` that end with a line feed; a trailing partial line counts too.
int line_count(const std::string& text);

} // namespace zav::testing
