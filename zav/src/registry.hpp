// The registry of agents: zavery/<agent>/info.json and the files beside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zav {

// The directory of agent `agent_id`; the id must be a plain name (see names.hpp).
std::filesystem::path agent_dir(const std::filesystem::path& registry, std::string_view agent_id);

// The session id recorded in an agent's info.json; nullopt when the file is missing,
// unreadable, not a JSON object or has no string "session_id".
std::optional<std::string> recorded_session(const std::filesystem::path& info_json);

// True when `agent_id` is a plain name of a registered agent whose info.json names `session`.
bool agent_has_session(const std::filesystem::path& registry, std::string_view agent_id,
                       std::string_view session);

// Reads every zavery/*/info.json and returns the agent whose session matches; when several do,
// the first by name. Directories that are not plain names or lack a usable info.json are skipped.
std::optional<std::string> scan_for_session(const std::filesystem::path& registry,
                                            std::string_view session);

} // namespace zav
