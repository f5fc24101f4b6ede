/*
 * Builds the texts of failed checks and throws them as CaseFailure. The fail_setup and fail_start
 * variants go through fail, which replaces the location it is given with the thread's active
 * CallSite, if there is one. That site is thread-local, so a newly started thread begins without
 * one.
 */
#include "harness/check.hpp"

#include "text/text.hpp"

#include <algorithm>
#include <optional>

namespace hook_chain::harness {
namespace {

// The case's line of the outermost CallSite of this thread, while one is active.
thread_local std::optional<SourceLocation> call_site;

// The project's source root as the build gave it, with forward slashes and a final one.
std::string source_root() {
    std::string root = HOOK_CHAIN_SOURCE_ROOT;
    std::replace(root.begin(), root.end(), '\\', '/');
    // The final slash keeps a root of /src/app from matching a file under /src/app2.
    if (!root.empty() && root.back() != '/') {
        root += '/';
    }
    return root;
}

} // namespace

std::string Message::str() const {
    const Utf8Cut cut = cut_at_utf8_boundary(examined_.text, max_embedded_text);
    std::string out(text_);
    out += cut.kept;
    // If the cut drops 10 bytes and the producer had already dropped 5, the message reports 15
    // more bytes. The producer's note follows only when it dropped some itself, as it describes
    // those alone.
    if (const std::uint64_t left_out = cut.left_out + examined_.left_out; left_out != 0) {
        out += " ... and " + std::to_string(left_out) + " more bytes";
        if (examined_.left_out != 0) {
            out += examined_.left_out_note;
        }
    }
    return out;
}

std::string location_text(const SourceLocation& where) {
    if (where.file == nullptr || *where.file == '\0') {
        return {};
    }
    std::string file = where.file;
    std::replace(file.begin(), file.end(), '\\', '/');
    static const std::string root = source_root();
    if (!root.empty() && file.starts_with(root)) {
        file.erase(0, root.size());
    }
    return file + ':' + std::to_string(where.line);
}

// A nested guard finds the site taken, so neither its constructor nor its destructor touches it.
CallSite::CallSite(SourceLocation where) noexcept : outermost_(!call_site) {
    if (outermost_) {
        call_site = where;
    }
}

CallSite::~CallSite() {
    if (outermost_) {
        call_site.reset();
    }
}

void fail(std::string message, FailureKind kind, SourceLocation where) {
    throw CaseFailure(std::move(message), kind, call_site.value_or(where));
}

void fail_setup(std::string_view description, SourceLocation where) {
    fail("setup failed: " + std::string(description), FailureKind::setup, where);
}

void fail_start(std::string message, SourceLocation where) {
    fail(std::move(message), FailureKind::start, where);
}

std::string equality_report(std::string_view left, std::string_view right, const Message* message) {
    std::string out = "assertion `left == right` failed";
    if (message != nullptr) {
        out += ": ";
        out += message->str();
    }
    out += "\n  left: ";
    out += left;
    out += "\n right: ";
    out += right;
    return out;
}

} // namespace hook_chain::harness
