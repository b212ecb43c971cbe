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

/// Outside text as it may be logged or printed: control characters (C0, DEL, C1), the line and
/// paragraph separators (U+2028, U+2029), the bidirectional controls (U+061C, U+200E, U+200F,
/// U+202A to U+202E, U+2066 to U+2069), every byte that starts no well-formed UTF-8 character
/// and backslashes are escaped ("\\n", "\\x1b", "\\u0085", "\\u202e", "\\xff"), so that a text
/// can neither forge a log line, drive a terminal nor reorder what a viewer shows. Other
/// characters pass unchanged.
[[nodiscard]] std::string escapeControl(std::string_view text);

/// A URL as it may be logged: without the "user:password@" part of its authority. Works on any
/// text, also one that is not a valid URL (a bad scheme, no host).
[[nodiscard]] std::string withoutUserInfo(std::string_view url);

[[nodiscard]] inline std::optional<std::string> environmentVariable(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

}  // namespace mivora::support
