// The description of one case, as the registry hands it to the harness.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace hook_chain::harness {

enum class CaseKind {
    integration, // runs a built program from outside
    unit,
};

struct CaseDescriptor {
    std::string_view name; // the case's identity in filters and reports
    std::string_view source_file;
    unsigned start_line = 0;
    unsigned start_column = 0;
    unsigned end_line = 0;
    unsigned end_column = 0;
    bool ignored = false;          // not run unless asked for
    bool expected_to_fail = false; // passes only when the function aborts
    CaseKind kind = CaseKind::integration;
    void (*function)() = nullptr; // returns normally to pass, aborts to fail
};

// Whether the cases are ordered by name in ascending byte order, as every registry must be
// (a registry checks itself with a static_assert).
constexpr bool in_name_order(std::span<const CaseDescriptor> cases) {
    for (std::size_t i = 1; i < cases.size(); ++i) {
        if (!(cases[i - 1].name < cases[i].name)) {
            return false;
        }
    }
    return true;
}

} // namespace hook_chain::harness
