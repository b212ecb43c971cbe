#include "support/Text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "support/Encoding.hpp"

namespace mivora::support {

namespace {
// Characters that a terminal or a viewer does not show as they are: C1 controls (CSI and NEL
// reach terminals too), the Unicode line and paragraph separators, and the bidirectional
// controls, which reorder the text shown around them.
bool shownOtherwise(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}
}  // namespace

std::string escapeControl(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const auto character = firstUtf8Char(text.substr(i));
        if (!character) {
            // A byte that starts no well-formed character (FF, an overlong C0 80, a surrogate):
            // a terminal would show something else, or nothing.
            out += fmt::format("\\x{:02x}", c);
            ++i;
        } else if (shownOtherwise(character->codePoint)) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(character->codePoint));
            i += character->length;
        } else {
            out.append(text.substr(i, character->length));
            i += character->length;
        }
    }
    return out;
}

std::string withoutUserInfo(std::string_view url) {
    const auto scheme = url.find("://");
    const auto start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const auto end = url.find_first_of("/?#", start);
    const auto at = url.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

}  // namespace mivora::support
