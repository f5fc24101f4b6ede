#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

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

TempHome::~TempHome() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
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
