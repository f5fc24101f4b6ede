// The absolute path of the tool's executable, fixed when the suite is built. Each suite
// executable links a generated definition of its own.
#pragma once

#include <string_view>

namespace hook_chain {

std::string_view tool_path() noexcept;

} // namespace hook_chain
