// The probe's modes that only make sense on one platform.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace probe {

void set_binary_streams();

// Runs a platform mode and returns its exit status, or nothing for an unknown mode.
std::optional<int> run_platform_mode(const std::vector<std::string_view>& args);

} // namespace probe
