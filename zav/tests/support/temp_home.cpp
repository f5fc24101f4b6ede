#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <vector>

namespace zav::testing {

namespace fs = std::filesystem;

namespace {

// Removes `path` and, for a directory that is not a link, everything in it, trying each entry
// once; an entry that is gone meanwhile counts as removed. Not fs::remove_all: mingw's
// libstdc++ tries forever, never moving on, to remove an entry it listed that is gone by its
// turn. Under Wine a test of many children spun so in its home's removal, looking up a file
// that was no longer there, until CTest's limit.
void remove_tree(const fs::path& path) noexcept {
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(path, ignored))) {
        std::vector<fs::path> entries;
        for (fs::directory_iterator entry(path, ignored), end; !ignored && entry != end;
             entry.increment(ignored)) {
            entries.push_back(entry->path());
        }
        for (const fs::path& entry : entries) {
            remove_tree(entry);
        }
    }
    fs::remove(path, ignored);
}

} // namespace

TempHome::TempHome() {
    std::random_device device;
    for (int tries = 0; tries < 100; ++tries) {
        fs::path candidate = fs::temp_directory_path() / ("zav-test-" + std::to_string(device()));
        // create_directory is false when the name is taken: the directory is ours alone.
        if (fs::create_directory(candidate)) {
            root_ = std::move(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary home");
}

TempHome::~TempHome() {
    remove_tree(root_);
}

fs::path TempHome::agent(std::string_view id) const {
    return registry() / id;
}

fs::path TempHome::register_agent(std::string_view id, std::string_view session) const {
    const fs::path dir = agent(id);
    fs::create_directories(dir / "inbox");
    const nlohmann::json info = {{"zav_id", id},          {"started", "12:00:00 PDT"},
                                 {"mode", "listen"},      {"pid", 1234},
                                 {"session_id", session}, {"state", "listener"}};
    write_text(dir / "info.json", info.dump());
    write_text(dir / "ready", "");
    return dir;
}

void write_text(const fs::path& file, std::string_view content) {
    fs::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!stream) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

std::string read_text(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    EXPECT_TRUE(stream) << "cannot read " << file;
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

} // namespace zav::testing
