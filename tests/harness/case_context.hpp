// What the harness keeps about the case that runs on the current thread: notes that code
// under the case adds for the failure report (the tool runner adds a transcript of each run).
#pragma once

#include <string>
#include <vector>

namespace hook_chain::harness {

class CaseContext {
public:
    void add_note(std::string note) { notes_.push_back(std::move(note)); }
    const std::vector<std::string>& notes() const noexcept { return notes_; }

private:
    std::vector<std::string> notes_;
};

// Makes `context` the current thread's case context for the guard's lifetime.
class CaseContextScope {
public:
    explicit CaseContextScope(CaseContext& context);
    CaseContextScope(const CaseContextScope&) = delete;
    CaseContextScope& operator=(const CaseContextScope&) = delete;
    ~CaseContextScope();

private:
    CaseContext* previous_;
};

// Adds a note to the case running on this thread; does nothing outside a case.
void add_note(std::string note);

} // namespace hook_chain::harness
