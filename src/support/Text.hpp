#pragma once
// Small text helpers shared by the start-up code.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

namespace mivora::support {

[[nodiscard]] inline std::string toLower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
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
