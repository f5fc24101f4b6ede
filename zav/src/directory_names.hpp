// What both implementations of Directory share: the names of its temporary files and the
// check of the names a database library opens.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zav {

// A fresh name for replace()'s temporary file for `name`: `name`.<16 hex digits>.tmp.
std::string temporary_name(std::string_view name);

// Whether `entry` is a name that temporary_name(`name`) returns.
bool is_temporary_name(std::string_view entry, std::string_view name);

// Throws LinkRefused for the link at `file`.
[[noreturn]] void refuse_link(const std::filesystem::path& file);

} // namespace zav
