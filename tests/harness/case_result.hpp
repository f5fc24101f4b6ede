// What the harness knows about one case after it ran.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hook_chain::harness {

enum class Verdict { passed, failed, ignored };

struct CaseResult {
    std::string_view name;
    Verdict verdict = Verdict::ignored;
    std::string message;            // the abort message of a failed case
    std::vector<std::string> notes; // added while the case ran (tool-run transcripts)
    double seconds = 0;
};

} // namespace hook_chain::harness
