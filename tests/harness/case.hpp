// The description of one case, as the registry hands it to the harness.
#pragma once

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

} // namespace hook_chain::harness
