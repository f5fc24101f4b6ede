// Where zav keeps its data, and the registry of agents inside it.
#pragma once

#include "zav/run.hpp"

#include <filesystem>
#include <optional>

namespace zav {

// QEL_HOME when set and non-empty, else HOME/.qel, else USERPROFILE/.qel; nullopt when none of
// them is set.
std::optional<std::filesystem::path> data_home(const EnvLookup& env);

// The registry folder in the data home: one directory per registered agent.
std::filesystem::path registry_dir(const std::filesystem::path& home);

} // namespace zav
