// Finds the agent that a hook's session belongs to, through zavery/.session-cache: a JSON object
// mapping session ids to agent ids, so that most hook runs read two small files and scan nothing.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace zav {

// The agent registered for `session`, or nullopt. A valid cache entry answers at once; otherwise
// the registry is scanned and the cache rewritten with the answer, keeping the other entries that
// are still valid and dropping a stale one for `session`: under the registry's lock, one writer
// at a time, and by renaming a complete new file over the old one, so that concurrent hooks
// never drop each other's entries and a reader never sees a part of a file. No link in the
// registry is followed. Cache problems (corrupt
// file, failed write) are reported on `err` as one line for `command` and never stop the lookup.
std::optional<std::string> find_agent(const std::filesystem::path& registry,
                                      std::string_view session, std::string_view command,
                                      std::ostream& err);

} // namespace zav
