#include "files.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <istream>
#include <iterator>
#include <stdexcept>

namespace zav {

std::string read_all(std::istream& in) {
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        throw std::runtime_error("cannot read standard input");
    }
    return content;
}

std::optional<std::string> read_at_most(std::istream& in, std::size_t limit) {
    std::string content;
    std::array<char, 65536> buffer{};
    while (content.size() <= limit) {
        const std::size_t wanted = std::min(buffer.size(), limit + 1 - content.size());
        in.read(buffer.data(), static_cast<std::streamsize>(wanted));
        content.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
        if (in.bad()) {
            throw std::runtime_error("cannot read standard input");
        }
        if (!in) { // the end of the input
            break;
        }
    }
    if (content.size() > limit) {
        return std::nullopt;
    }
    return content;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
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

} // namespace zav
