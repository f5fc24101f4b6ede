#include "files.hpp"

#include "utf8_path.hpp"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace zav {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string_view what, const fs::path& file, const std::error_code& ec) {
    std::string text(what);
    text += ' ';
    text += path_to_utf8(file);
    if (ec) {
        text += ": ";
        text += ec.message();
    }
    throw std::runtime_error(text);
}

std::string random_suffix() {
    std::random_device device;
    std::uniform_int_distribution<unsigned long long> draw;
    constexpr char digits[] = "0123456789abcdef";
    unsigned long long bits = draw(device);
    std::string suffix;
    for (int i = 0; i < 16; ++i) {
        suffix += digits[bits & 0xfU];
        bits >>= 4U;
    }
    return suffix;
}

// Deletes the file at `path` on destruction unless released: keeps failed writes from leaving
// temporary files behind.
class FileRemover {
public:
    explicit FileRemover(fs::path path) : path_(std::move(path)) {}
    FileRemover(const FileRemover&) = delete;
    FileRemover& operator=(const FileRemover&) = delete;
    ~FileRemover() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    void release() { path_.clear(); }

private:
    fs::path path_;
};

} // namespace

std::string read_all(std::istream& in) {
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        throw std::runtime_error("cannot read standard input");
    }
    return content;
}

std::optional<std::string> read_file(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        return std::nullopt;
    }
    std::string content{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    if (stream.bad()) {
        return std::nullopt;
    }
    return content;
}

void touch(const fs::path& file) {
    std::ofstream stream(file, std::ios::binary | std::ios::app);
    if (!stream) {
        fail("cannot create", file, {});
    }
}

void remove_if_present(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) {
        fail("cannot remove", file, ec);
    }
}

void write_file_atomically(const fs::path& file, std::string_view content) {
    fs::path temporary = file;
    temporary += "." + random_suffix() + ".tmp";
    FileRemover remover(temporary);
    {
        std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
        if (!stream) {
            fail("cannot create", temporary, {});
        }
        stream.write(content.data(), static_cast<std::streamsize>(content.size()));
        stream.close();
        if (!stream) {
            fail("cannot write", temporary, {});
        }
    }
    std::error_code ec;
    fs::rename(temporary, file, ec);
    if (ec) {
        fail("cannot replace", file, ec);
    }
    remover.release();
}

} // namespace zav
