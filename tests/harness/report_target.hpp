// Where a report file goes, settled before the run so that a path that cannot work is a usage
// error and not a report lost after the whole run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace hook_chain::harness {

// Why a report path cannot be used; the message names the path as the user gave it.
struct ReportTargetError {
    std::string message;
};

class ReportTarget {
public:
    // Settles the report's place for `given` (the path as the user gave it):
    // - nothing or a regular file there: replaced as a whole by a temporary file beside it,
    //   renamed over it once complete, so that a reader never sees part of a report;
    // - a symbolic link (or a chain of them): followed, and its target replaced the same way in
    //   the target's own directory, the link kept;
    // - a device, FIFO or other file that is not regular (/dev/null, /dev/stdout, NUL): written
    //   in place, never replaced;
    // - missing parent directories are created now.
    // Throws ReportTargetError for a directory at the path, a directory that cannot be made,
    // or one that takes no new file.
    explicit ReportTarget(std::filesystem::path given);

    const std::filesystem::path& given() const noexcept { return given_; }
    bool in_place() const noexcept { return in_place_; }

    // Where to write the report now: a temporary file under a name no other run picks, or, in
    // place, the path itself.
    std::filesystem::path write_path() const;

    // Puts the written file in place (renames it over the target; in place there is nothing
    // to do). Returns the error, naming the user's path, and removes the temporary file then.
    std::optional<std::string> finish(const std::filesystem::path& written) const;

    // Removes a temporary file that will not be finished; nothing in place.
    void discard(const std::filesystem::path& written) const noexcept;

private:
    std::filesystem::path given_;
    std::filesystem::path target_; // the file that is replaced, its links resolved
    bool in_place_ = false;
};

} // namespace hook_chain::harness
