#include "session_cache.hpp"

#include "directory.hpp"
#include "json_document.hpp"
#include "registry.hpp"
#include "report.hpp"
#include "utf8_path.hpp"

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

namespace zav {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view cache_name = ".session-cache";

// How long a hook waits for the cache's lock while the cache stays as it is, and how long it
// waits in all, before it gives its own update up. The lock is held across one read, merge
// and replace: while the holders take their turns the cache keeps changing, and a hook waits
// behind any number of them; a cache unchanged for the whole patience has a holder stuck.
constexpr std::chrono::milliseconds lock_patience(5000);
constexpr std::chrono::milliseconds lock_limit(60000);

// The cache as a JSON object: an empty object when there is none, nullopt when it is corrupt
// or cannot be read.
std::optional<nlohmann::json> read_cache(const Directory& registry) {
    if (registry.kind(cache_name) == EntryKind::missing) {
        return nlohmann::json::object();
    }
    const std::optional<std::string> text = registry.read(cache_name);
    nlohmann::json cache = text ? parse_document(*text) : nlohmann::json();
    if (!cache.is_object()) {
        return std::nullopt;
    }
    return cache; // moved into the optional, never copied
}

// The cache's text as it is now, for telling whether its writers get on: nullopt when there
// is none or it cannot be read.
std::optional<std::string> cache_text(const Directory& registry) {
    try {
        return registry.read(cache_name);
    } catch (const std::exception&) {
        return std::nullopt; // unreadable now: no sign of progress either way
    }
}

// The cache's lock, waited for while its holders get on (see lock_patience). The lock is
// mostly free: only a hook that must wait reads the cache to tell whether it changes.
DirectoryLock lock_cache(const Directory& registry) {
    try {
        return registry.lock(std::chrono::milliseconds(0));
    } catch (const std::exception&) {
        // Held, or it failed: the wait below takes it or says why not.
    }
    const auto give_up = std::chrono::steady_clock::now() + lock_limit;
    std::optional<std::string> seen = cache_text(registry);
    return registry.lock(lock_patience, [&] {
        std::optional<std::string> now = cache_text(registry);
        const bool changed = now != seen;
        seen = std::move(now);
        return changed && std::chrono::steady_clock::now() < give_up;
    });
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

// Records `found` for `session` (or drops the session's entry when nothing was found). One
// writer at a time: the lock is held across reading the current cache, merging and replacing
// it, so that hooks of different sessions that run at once never drop each other's entries.
void update_cache(const Directory& registry, std::string_view session,
                  const std::optional<std::string>& found) {
    const DirectoryLock lock = lock_cache(registry);
    // Writers hold the lock while their temporary file exists: any other is a killed writer's.
    registry.remove_stale_temporaries(cache_name);
    const nlohmann::json current = read_cache(registry).value_or(nlohmann::json::object());
    nlohmann::json updated = valid_entries(registry.path(), current, session);
    if (found) {
        updated[std::string(session)] = *found;
    }
    registry.replace(cache_name,
                     updated.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace

std::optional<std::string> find_agent(const fs::path& registry_path, std::string_view session,
                                      std::string_view command, std::ostream& err) {
    std::optional<Directory> registry;
    try {
        registry.emplace(registry_path);
    } catch (const std::exception& e) {
        report(err, command, std::string("cannot use the session cache: ") + e.what());
        return scan_for_session(registry_path, session);
    }

    std::optional<nlohmann::json> read = read_cache(*registry);
    if (!read) {
        report(err, command,
               "ignoring unreadable session cache " +
                   path_to_utf8(registry_path / path_from_utf8(cache_name)));
    }
    const nlohmann::json cache = std::move(read).value_or(nlohmann::json::object());
    const std::optional<std::string> cached = cached_agent(cache, session);
    if (cached && agent_has_session(registry_path, *cached, session)) {
        return cached;
    }

    std::optional<std::string> found = scan_for_session(registry_path, session);
    if (found || cache.contains(session)) {
        try {
            update_cache(*registry, session, found);
        } catch (const std::exception& e) {
            report(err, command, std::string("cannot update the session cache: ") + e.what());
        }
    }
    return found;
}

} // namespace zav
