#include "names.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace zav {

namespace {

bool is_forbidden(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || c == '/' || c == '\\' || c == ':';
}

bool is_forbidden_on_windows(char c) {
    return is_forbidden(c) || std::string_view(R"(<>"|?*)").find(c) != std::string_view::npos;
}

char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `name` is one of Windows' device names, which open the device in every directory:
// the part before the first dot (trailing spaces dropped, as Windows drops them), in any case.
bool is_device_name(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    std::string lower(stem);
    std::transform(lower.begin(), lower.end(), lower.begin(), lower_ascii);
    constexpr std::array<std::string_view, 6> fixed = {"con", "prn",    "aux",
                                                       "nul", "conin$", "conout$"};
    if (std::find(fixed.begin(), fixed.end(), lower) != fixed.end()) {
        return true;
    }
    // COM and LPT with a digit, or with a superscript one, two or three (U+00B9, U+00B2,
    // U+00B3 in UTF-8), which Windows counts as digits here.
    const std::string_view port(lower);
    if (port.size() < 4 || (port.substr(0, 3) != "com" && port.substr(0, 3) != "lpt")) {
        return false;
    }
    const std::string_view number = port.substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xc2\xb9" ||
           number == "\xc2\xb2" || number == "\xc2\xb3";
}

} // namespace

bool is_plain_name(std::string_view name, NameRule rule) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    if (rule == NameRule::posix) {
        return std::none_of(name.begin(), name.end(), is_forbidden);
    }
    return std::none_of(name.begin(), name.end(), is_forbidden_on_windows) && name.back() != '.' &&
           name.back() != ' ' && !is_device_name(name);
}

bool is_plain_name(std::string_view name) {
    return is_plain_name(name, host_name_rule());
}

} // namespace zav
