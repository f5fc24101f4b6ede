// The JUnit XML report.
#pragma once

#include "case_result.hpp"

#include <span>
#include <string>
#include <string_view>

namespace hook_chain::harness {

// Escapes text for XML 1.0 element content or attribute values so that a parser gives it back
// byte for byte: & < > " as entities, carriage return, and in attributes also tab and line
// feed, as character references; characters XML 1.0 cannot hold, and bytes that are not
// UTF-8, become U+FFFD.
std::string xml_escape(std::string_view text, bool attribute);

std::string junit_report(std::string_view suite_name, std::span<const CaseResult> results,
                         double seconds);

} // namespace hook_chain::harness
