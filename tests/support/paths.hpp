// Conversions between file-system paths and the UTF-8 text the suite works in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace hook_chain {

inline std::string to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

inline std::filesystem::path from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

} // namespace hook_chain
