/*
 * Looks a key up in the process environment: the key as written and its underscore spellings
 * first, then the same spellings in upper case; the first variable found wins.
 */
#include "support/EnvironmentPropertySource.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace mivora::support {

namespace {
std::optional<std::string> lookup(const std::string& name) {
    // A variable set to nothing gives an empty string, not the absence of a value.
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
}

std::string replaced(std::string s, bool dots, bool dashes) {
    for (auto& c : s) {
        if ((dots && c == '.') || (dashes && c == '-')) c = '_';
    }
    return s;
}

// For a.b-c the order is a.b-c, a_b-c, a.b_c, a_b_c.
std::optional<std::string> relaxed(const std::string& key) {
    for (auto [dots, dashes] : std::array<std::pair<bool, bool>, 4>{
             {{false, false}, {true, false}, {false, true}, {true, true}}}) {
        if (auto v = lookup(replaced(key, dots, dashes))) return v;
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::string> EnvironmentPropertySource::get(std::string_view key) const {
    std::string own(key);
    if (auto v = relaxed(own)) return v;
    std::string upper = own;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    // Without a lower-case letter the four lookups would only be repeated.
    if (upper != own) return relaxed(upper);
    return std::nullopt;
}

}  // namespace mivora::support
