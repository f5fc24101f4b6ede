/*
 * Turns environment variables into the paths of the data folder and its registry. Callers must
 * check the optional from data_home before passing its path to registry_dir, which only joins
 * names.
 */
#include "data_home.hpp"

#include "utf8_path.hpp"

#include <string>

namespace zav {

namespace {

// An empty value counts as unset, so an empty HOME falls through to USERPROFILE.
std::optional<std::string> non_empty(const EnvLookup& env, const std::string& name) {
    if (!env) {
        return std::nullopt;
    }
    std::optional<std::string> value = env(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<std::filesystem::path> data_home(const EnvLookup& env) {
    if (const auto home = non_empty(env, "QEL_HOME")) {
        return path_from_utf8(*home);
    }
    for (const char* user_home : {"HOME", "USERPROFILE"}) {
        if (const auto dir = non_empty(env, user_home)) {
            return path_from_utf8(*dir) / ".qel";
        }
    }
    return std::nullopt;
}

std::filesystem::path registry_dir(const std::filesystem::path& home) {
    return home / "zavery";
}

} // namespace zav
