// The probe program that the tests of the runner and the fixtures start in place of the tool,
// and a case whose run was handed its path, as a suite's main hands the harness the tool's.
#pragma once

#include "harness/case_context.hpp"
#include "harness/run_control.hpp"

#include <string>
#include <string_view>

namespace hook_chain {

inline constexpr std::string_view probe_child_path = HOOK_CHAIN_PROBE_CHILD;

// Code under the guard runs as a case of a run whose tool is the probe.
class ProbeCase {
public:
    explicit ProbeCase(bool keep_failed = false)
        : run_(keep_failed, std::string(probe_child_path)), context_(&run_), scope_(context_) {}
    ProbeCase(const ProbeCase&) = delete;
    ProbeCase& operator=(const ProbeCase&) = delete;

private:
    harness::RunControl run_;
    harness::CaseContext context_;
    harness::CaseContextScope scope_;
};

} // namespace hook_chain
