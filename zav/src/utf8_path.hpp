// Conversions between UTF-8 text and filesystem paths that hold on every platform (on Windows a
// plain std::string would be read in the ANSI code page).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zav {

std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

} // namespace zav
