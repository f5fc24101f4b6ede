/*
 * Settles where a report file goes and moves it there once written. The constructor does the
 * checks that can fail early: it resolves links, creates the directory and tries out a file in it.
 * Later the caller takes one path from write_path, writes to it, and hands that same path to
 * finish or discard. For a file written in place, these steps leave the file system alone.
 */
#include "harness/report_target.hpp"

#include "harness/host.hpp"

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

namespace hook_chain::harness {
namespace fs = std::filesystem;

namespace {

// A chain of links longer than this is taken for a loop, as the system itself does.
constexpr int max_links = 40;

std::string failure(const fs::path& given, const std::string& what) {
    return "--junit " + given.string() + ": " + what;
}

// Where a link that names nothing leads: its chain followed to the first name that is not a
// link, which the report then creates.
fs::path dangling_target(const fs::path& given) {
    // A path that is simply missing is no link and comes back unchanged on the first pass.
    fs::path at = given;
    for (int hop = 0; hop < max_links; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(at, error))) {
            return at;
        }
        const fs::path next = fs::read_symlink(at, error);
        if (error) {
            throw ReportTargetError{
                failure(given, "read link " + at.string() + ": " + error.message())};
        }
        // A relative link counts from the directory that holds it, not from the working directory:
        // "out/latest.xml" leading to "runs/1.xml" gives "out/runs/1.xml".
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    throw ReportTargetError{failure(given, "too many levels of symbolic links")};
}

// The name stays in the target's directory because a rename cannot cross file systems. For
// "out/report.xml" it is "out/report.xml.tmp-" followed by two random numbers.
fs::path temporary_beside(const fs::path& target) {
    std::random_device random;
    return target.string() + ".tmp-" + std::to_string(random()) + std::to_string(random());
}

} // namespace

ReportTarget::ReportTarget(fs::path given) : given_(std::move(given)) {
    std::error_code error;
    const ReportPathKind kind = report_path_kind(given_, error);
    if (error) {
        throw ReportTargetError{failure(given_, error.message())};
    }
    switch (kind) {
    case ReportPathKind::directory:
        throw ReportTargetError{failure(given_, "is a directory")};
    case ReportPathKind::in_place:
        // Returns before the directory and probe steps, which would put a new file next to a
        // device.
        in_place_ = true;
        target_ = given_;
        return;
    case ReportPathKind::regular:
        // Resolving the links here makes the later rename replace the file itself and not a link
        // to it.
        target_ = fs::canonical(given_, error);
        if (error) {
            throw ReportTargetError{failure(given_, error.message())};
        }
        break;
    case ReportPathKind::missing:
        target_ = dangling_target(given_);
        break;
    }
    const fs::path directory = target_.parent_path();
    // A bare name such as "report.xml" has no parent path; it means the working directory, which
    // needs no creating.
    if (!directory.empty()) {
        fs::create_directories(directory, error);
        if (error) {
            throw ReportTargetError{
                failure(given_, "create directory " + directory.string() + ": " + error.message())};
        }
    }
    // The directory must take the temporary file: tried now, not after the run.
    const fs::path probe = temporary_beside(target_);
    std::FILE* file = open_for_writing(probe);
    if (file == nullptr) {
        // errno is saved first, as building the message may change it.
        const int reason = errno;
        throw ReportTargetError{failure(
            given_, "create a file in " + (directory.empty() ? fs::path(".") : directory).string() +
                        ": " + std::generic_category().message(reason))};
    }
    std::fclose(file);
    fs::remove(probe, error);
}

// Each call makes up a new temporary name, so the caller must keep the one it wrote to.
fs::path ReportTarget::write_path() const {
    return in_place_ ? target_ : temporary_beside(target_);
}

std::optional<std::string> ReportTarget::finish(const fs::path& written) const {
    if (in_place_) {
        return std::nullopt;
    }
    if (const std::error_code error = replace_file(written, target_)) {
        discard(written);
        return "rename " + written.string() + " to " + target_.string() + " (for " +
               given_.string() + "): " + error.message();
    }
    return std::nullopt;
}

void ReportTarget::discard(const fs::path& written) const noexcept {
    if (!in_place_) {
        std::error_code ignored;
        fs::remove(written, ignored);
    }
}

} // namespace hook_chain::harness
