/*
 * Finds which agent a session belongs to by reading the info.json files under the registry.
 * scan_for_session walks the directories and asks agent_has_session about the candidates, which
 * checks the name and compares what recorded_session extracts. An unusable file counts as no
 * match.
 */
#include "registry.hpp"

#include "files.hpp"
#include "json_document.hpp"
#include "names.hpp"
#include "utf8_path.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

namespace zav {

namespace fs = std::filesystem;

fs::path agent_dir(const fs::path& registry, std::string_view agent_id) {
    return registry / path_from_utf8(agent_id);
}

std::optional<std::string> recorded_session(const fs::path& info_json) {
    const std::optional<std::string> text = read_file(info_json);
    if (!text) {
        return std::nullopt;
    }
    const nlohmann::json info = parse_document(*text);
    // Malformed text arrives as a discarded value, which is not an object either.
    if (!info.is_object()) {
        return std::nullopt;
    }
    const auto session = info.find("session_id");
    if (session == info.end() || !session->is_string()) {
        return std::nullopt;
    }
    return session->get<std::string>();
}

bool agent_has_session(const fs::path& registry, std::string_view agent_id,
                       std::string_view session) {
    // Checked before a path is built, so that an id such as ".." cannot lead outside the registry.
    if (!is_plain_name(agent_id)) {
        return false;
    }
    const std::optional<std::string> recorded =
        recorded_session(agent_dir(registry, agent_id) / "info.json");
    return recorded && *recorded == session;
}

std::optional<std::string> scan_for_session(const fs::path& registry, std::string_view session) {
    std::error_code ec;
    fs::directory_iterator entries(registry, ec);
    if (ec) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) {
            break;
        }
        const std::string name = path_to_utf8(entries->path().filename());
        // Directory order is unspecified, so the smallest name is kept. Comparing names first
        // spares file reads: once "b" is found, "c" is skipped unread, while "a" is still checked
        // and can replace it.
        if ((!found || name < *found) && agent_has_session(registry, name, session)) {
            found = name;
        }
    }
    return found;
}

} // namespace zav
