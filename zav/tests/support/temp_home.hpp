// A throw-away data home for one test, with helpers to lay out registered agents in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zav::testing {

class TempHome {
public:
    // Creates a fresh, empty directory under the system's temporary directory.
    TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome();

    [[nodiscard]] const std::filesystem::path& path() const { return root_; }
    [[nodiscard]] std::filesystem::path registry() const { return root_ / "zavery"; }
    [[nodiscard]] std::filesystem::path agent(std::string_view id) const;

    // Registers agent `id` for `session`: info.json, an empty ready file and an empty inbox.
    std::filesystem::path register_agent(std::string_view id, std::string_view session) const;

private:
    std::filesystem::path root_;
};

// Writes `content` to `file` (binary), creating missing parent directories.
void write_text(const std::filesystem::path& file, std::string_view content);

// The whole content of `file`; fails the test when it cannot be read.
std::string read_text(const std::filesystem::path& file);

} // namespace zav::testing
