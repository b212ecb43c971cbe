#pragma once
// Small text helpers.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace mivora::support {

[[nodiscard]] inline std::string toLower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

/// Without the white space (as std::isspace has it) at both ends.
[[nodiscard]] inline std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

/// The value as printed and logged: "null" when absent.
[[nodiscard]] inline std::string orNull(const std::optional<std::string>& v) {
    return v ? *v : "null";
}

[[nodiscard]] inline std::optional<std::string> environmentVariable(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

}  // namespace mivora::support
