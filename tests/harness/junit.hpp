// The JUnit XML report, written where its ReportTarget says: to a temporary file renamed into
// place once whole, so that a reader never sees part of one and two runs writing one path
// leave one whole report, or in place for a device or FIFO.
#pragma once

#include "harness/report_target.hpp"
#include "harness/reporter.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hook_chain::harness {

// Escapes text for XML 1.0 element content or attribute values so that a parser gives it back
// byte for byte: & < > " as entities, carriage return, and in attributes also tab and line
// feed, as character references; characters XML 1.0 cannot hold, and bytes that are not
// UTF-8, become U+FFFD.
std::string xml_escape(std::string_view text, bool attribute);

// The `message` attribute of a failure: the message's first line, cut after at most
// `message_attribute_limit` bytes (at the start of a character) with "..." added.
inline constexpr std::size_t message_attribute_limit = 300;
std::string failure_summary(std::string_view message);

// Facts about the machine and the suite that the report carries.
struct JunitSetting {
    std::string host_name;
    std::string platform;
    std::string version;
};

class JunitReporter final : public Reporter {
public:
    JunitReporter(ReportTarget target, JunitSetting setting);

    void run_started(const RunInfo& info) override;
    void case_started(std::string_view) override {}
    void case_slow(std::string_view, double, std::string_view) override {}
    void case_finished(const CaseResult&) override {}
    void run_finished(const RunSummary& summary) override;

    // "cannot write the JUnit report: OPERATION PATH: REASON", once run_finished ran.
    std::optional<std::string> error() const override;

private:
    ReportTarget target_;
    JunitSetting setting_;
    RunInfo info_;
    std::string suite_name_;
    std::string tool_path_;
    std::optional<std::string> error_; // the operation, its path and the system's reason
};

} // namespace hook_chain::harness
