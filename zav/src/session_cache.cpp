#include "session_cache.hpp"

#include "files.hpp"
#include "registry.hpp"
#include "report.hpp"
#include "utf8_path.hpp"

#include <exception>
#include <nlohmann/json.hpp>

namespace zav {

namespace fs = std::filesystem;

namespace {

fs::path cache_file(const fs::path& registry) {
    return registry / ".session-cache";
}

// The cache as a JSON object; an empty object when there is none or it is corrupt.
nlohmann::json read_cache(const fs::path& file, std::string_view command, std::ostream& err) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        return nlohmann::json::object();
    }
    const std::optional<std::string> text = read_file(file);
    nlohmann::json cache = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    if (!cache.is_object()) {
        report(err, command, "ignoring unreadable session cache " + path_to_utf8(file));
        return nlohmann::json::object();
    }
    return cache;
}

std::optional<std::string> cached_agent(const nlohmann::json& cache, std::string_view session) {
    const auto entry = cache.find(session);
    if (entry == cache.end() || !entry->is_string()) {
        return std::nullopt;
    }
    return entry->get<std::string>();
}

// The entries of `cache` other than `session` that still name their session's agent.
nlohmann::json valid_entries(const fs::path& registry, const nlohmann::json& cache,
                             std::string_view session) {
    nlohmann::json kept = nlohmann::json::object();
    for (const auto& [key, value] : cache.items()) {
        if (key != session && value.is_string() &&
            agent_has_session(registry, value.get_ref<const std::string&>(), key)) {
            kept[key] = value;
        }
    }
    return kept;
}

void write_cache(const fs::path& file, const nlohmann::json& cache, std::string_view command,
                 std::ostream& err) {
    try {
        write_file_atomically(file,
                              cache.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception& e) {
        report(err, command, std::string("cannot update the session cache: ") + e.what());
    }
}

} // namespace

std::optional<std::string> find_agent(const fs::path& registry, std::string_view session,
                                      std::string_view command, std::ostream& err) {
    const fs::path file = cache_file(registry);
    const nlohmann::json cache = read_cache(file, command, err);
    const std::optional<std::string> cached = cached_agent(cache, session);
    if (cached && agent_has_session(registry, *cached, session)) {
        return cached;
    }

    std::optional<std::string> found = scan_for_session(registry, session);
    if (found || cache.contains(session)) {
        nlohmann::json updated = valid_entries(registry, cache, session);
        if (found) {
            updated[std::string(session)] = *found;
        }
        write_cache(file, updated, command, err);
    }
    return found;
}

} // namespace zav
