#include "case_context.hpp"

namespace hook_chain::harness {
namespace {

// Each case thread sees only its own context; the harness sets it before calling the case.
thread_local CaseContext* current = nullptr;

} // namespace

CaseContextScope::CaseContextScope(CaseContext& context) : previous_(current) {
    current = &context;
}

CaseContextScope::~CaseContextScope() {
    current = previous_;
}

void add_note(std::string note) {
    if (current != nullptr) {
        current->add_note(std::move(note));
    }
}

} // namespace hook_chain::harness
