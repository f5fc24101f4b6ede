// What main() needs from the operating system. platform_posix.cpp and platform_windows.cpp hold
// the two implementations; CMake builds the one for the target.
#pragma once

#include "zav/run.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zav::platform {

// Readies stdin, stdout and stderr: binary mode, so that bodies pass byte for byte, and a reader
// that goes away early makes a write fail instead of killing the process.
void prepare_standard_streams();

// The program's arguments after its name, as UTF-8.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// The process environment variable `name` as UTF-8; nullopt when it is not set.
std::optional<std::string> environment_variable(const std::string& name);

// This process's invocation, from the three above: its standard streams readied, its arguments
// and its environment (process_invocation.cpp, for every system).
Invocation process_invocation(int argc, char** argv);

} // namespace zav::platform
