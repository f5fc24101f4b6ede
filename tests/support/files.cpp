/*
 * Wraps file-system calls and streams so that a failure ends in harness::fail_setup with the
 * operation and path, mostly by way of fail_file_operation. Library calls report through an
 * error_code; streams carry no cause, so their users clear errno first and ask last_error
 * afterwards.
 */
#include "files.hpp"

#include "check.hpp"
#include "paths.hpp"
#include "text.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace hook_chain {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
    // Streams need not set errno. Falling back to EIO avoids an error code of 0, which would
    // describe a failure as success.
    return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

} // namespace

void fail_file_operation(std::string_view operation, const fs::path& path,
                         const std::error_code& error) {
    harness::fail_setup(std::string(operation) + " " + to_utf8(path) + ": " + error.message());
}

bool path_exists(const fs::path& path) noexcept {
    std::error_code error;
    // The answer comes from the error code, which is set for a missing path too; a link whose
    // target is gone therefore counts as absent.
    static_cast<void>(fs::status(path, error));
    return !error;
}

void make_directories(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) {
        fail_file_operation("create directory", path, error);
    }
}

void write_file(const fs::path& path, std::string_view bytes) {
    // Clears what an earlier call left behind, so that last_error does not report an unrelated
    // cause.
    errno = 0;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        fail_file_operation("create file", path, last_error());
    }
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so a full disk may show only here. The check has to
    // follow the close; an earlier failed write is still recorded in the stream's state.
    file.close();
    if (!file) {
        fail_file_operation("write file", path, last_error());
    }
}

void write_new_file(const fs::path& path, std::string_view bytes) {
    // Only used inside a home this case just created, private to the user.
    std::error_code error;
    // Looks at the entry itself without following a link, so a dangling link counts as existing
    // and write_file does not create its target.
    if (fs::exists(fs::symlink_status(path, error))) {
        fail_file_operation("create new file", path, std::make_error_code(std::errc::file_exists));
    }
    write_file(path, bytes);
}

std::string read_file(const fs::path& path) {
    std::error_code status_error;
    // On POSIX a directory can be opened for reading, so it is refused by name first. A status
    // error is ignored here because opening the file then reports it.
    if (fs::is_directory(path, status_error)) {
        fail_file_operation("read file", path, std::make_error_code(std::errc::is_a_directory));
    }
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        fail_file_operation("open file", path, last_error());
    }
    std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
        fail_file_operation("read file", path, last_error());
    }
    return bytes;
}

std::string read_utf8_file(const fs::path& path) {
    std::string bytes = read_file(path);
    if (!is_valid_utf8(bytes)) {
        harness::fail_setup("read file " + to_utf8(path) + ": stream did not contain valid UTF-8");
    }
    return bytes;
}

std::size_t count_entries_with_extension(const fs::path& directory, std::string_view extension) {
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    if (error) {
        fail_file_operation("list directory", directory, error);
    }
    std::size_t count = 0;
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) {
            break;
        }
        const std::string name = to_utf8(entries->path().filename());
        const std::size_t dot = name.rfind('.');
        // The extension is passed without its dot: "msg" counts "5-99999.msg" and "a.b.msg", but
        // not ".msg".
        if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == extension) {
            ++count;
        }
    }
    return count;
}

} // namespace hook_chain
