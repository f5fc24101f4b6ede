/*
 * Links code running under a case to that case's CaseContext through a thread-local pointer, which
 * CaseContextScope sets and later restores. The free functions look the pointer up and pass notes,
 * warnings and kept homes on, or do nothing where it is null. RunningChild enters a child program
 * in the context and takes it out again, while end_children may come from another thread; one
 * mutex orders the two. Threads made by run_at_once start with a null pointer, so each gets a
 * scope of its own on the caller's context.
 */
#include "harness/case_context.hpp"

#include "harness/check.hpp"
#include "harness/run_control.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

namespace hook_chain::harness {
namespace {

// Each case thread sees only its own context; the harness sets it before calling the case.
thread_local CaseContext* current = nullptr;

} // namespace

std::uint64_t CaseContext::add_child(std::string description, std::function<void()> end) {
    std::lock_guard lock(mutex_);
    const std::uint64_t token = next_token_++;
    children_.push_back(
        Child{token, std::move(description), std::move(end), std::chrono::steady_clock::now()});
    return token;
}

void CaseContext::remove_child(std::uint64_t token) noexcept {
    std::lock_guard lock(mutex_);
    // Children may leave in any order, so the token identifies the entry, not its position; an
    // unknown token removes nothing.
    std::erase_if(children_, [&](const Child& child) { return child.token == token; });
}

std::string CaseContext::waiting_for() const {
    std::lock_guard lock(mutex_);
    return children_.empty() ? std::string() : children_.back().description;
}

void CaseContext::end_children() noexcept {
    // The lock is held while each `end` runs, so remove_child, and with it ~RunningChild, waits
    // until the callback has returned. An `end` that called back into this context's child
    // functions would deadlock, and one that throws terminates the program.
    std::lock_guard lock(mutex_);
    for (auto& child : children_) {
        if (!child.ended) {
            child.ended = true;
            child.end();
            if (!ended_child_) {
                ended_child_ = EndedChild{
                    child.description,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - child.started)
                        .count()};
            }
        }
    }
}

std::optional<CaseContext::EndedChild> CaseContext::ended_child() const {
    std::lock_guard lock(mutex_);
    return ended_child_;
}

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

void note_replay(std::string line) {
    if (current != nullptr) {
        current->add_note(line + "\n");
        current->set_replay(std::move(line));
    }
}

RunningChild::RunningChild(std::string description, std::function<void()> end) : context_(current) {
    if (context_ == nullptr) {
        return;
    }
    // Registered before the interrupt is checked: in the other order, an interrupt arriving
    // between the two steps could miss this child.
    token_ = context_->add_child(std::move(description), std::move(end));
    // An interrupt that came before the registration has not seen this child.
    if (context_->run() != nullptr && context_->run()->interrupted()) {
        context_->end_children();
    }
}

RunningChild::~RunningChild() {
    if (context_ != nullptr) {
        context_->remove_child(token_);
    }
}

void run_at_once(std::size_t count, const std::function<void(std::size_t)>& task) {
    CaseContext* const context = current;
    // Sized before any thread starts and never resized, so each task writes its own element
    // without a lock.
    std::vector<std::exception_ptr> errors(count);
    std::vector<std::thread> threads;
    threads.reserve(count);
    std::string start_error;
    for (std::size_t index = 0; index < count; ++index) {
        try {
            threads.emplace_back([&, index] {
                std::optional<CaseContextScope> scope;
                if (context != nullptr) {
                    scope.emplace(*context);
                }
                try {
                    task(index);
                } catch (...) {
                    // Carried to the case's own thread, which throws it on.
                    errors[index] = std::current_exception();
                }
            });
        } catch (const std::system_error& error) {
            // Not thrown here: destroying a joinable std::thread terminates the program, and
            // running tasks still refer to this function's locals.
            start_error = error.what();
            break;
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // A failed start outranks what the tasks threw. If the third of four threads cannot start,
    // tasks 0 and 1 finish first, then the setup failure is raised and their errors are dropped.
    if (!start_error.empty()) {
        fail_setup("start a thread for a task of the case: " + start_error);
    }
    for (const auto& error : errors) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
}

bool interrupted() noexcept {
    return current != nullptr && current->run() != nullptr && current->run()->interrupted();
}

void stop_if_interrupted(SourceLocation where) {
    if (interrupted()) {
        // Marked first, because fail throws and nothing after it runs.
        current->mark_cut_short();
        fail("cut short: the run was interrupted by " + current->run()->reason(),
             FailureKind::assertion, where);
    }
}

bool keeps_failed_homes() noexcept {
    return current != nullptr && current->run() != nullptr && current->run()->keep_failed_homes();
}

std::string_view tool_path() noexcept {
    if (current == nullptr || current->run() == nullptr) {
        return {};
    }
    return current->run()->tool_path();
}

void add_warning(std::string warning) {
    if (current != nullptr) {
        current->add_warning(std::move(warning));
    }
}

void note_kept_home(std::string path) {
    if (current != nullptr) {
        current->add_kept_home(std::move(path));
    }
}

} // namespace hook_chain::harness
