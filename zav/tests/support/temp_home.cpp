#include "support/temp_home.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zav::testing {

namespace fs = std::filesystem;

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

namespace {

// Removes `path` and everything under it, as far as it can: each entry is tried once, and one
// that cannot go is left. (fs::remove_all of mingw's library, under Wine, can spin forever on
// an entry it fails to remove.)
void remove_tree(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        std::vector<fs::path> entries;
        for (fs::directory_iterator entry(path, ec), end; !ec && entry != end;
             entry.increment(ec)) {
            entries.push_back(entry->path());
        }
        for (const fs::path& entry : entries) {
            remove_tree(entry);
        }
    }
    fs::remove(path, ec);
}

} // namespace

TempHome::~TempHome() {
    // On Windows a file that a child that just ended still held goes only once the system has
    // closed its handles; until then its directory is not empty. A few passes, a second at most.
    std::error_code ec;
    for (int pass = 0; pass < 100 && fs::exists(fs::symlink_status(root_, ec)); ++pass) {
        if (pass > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        remove_tree(root_);
    }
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
