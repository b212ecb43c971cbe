#pragma once
// Text encodings met at the card libraries' boundary: the single-byte code pages by table,
// any other through glibc iconv.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mivora::support {

/// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool isValidUtf8(std::string_view bytes);

/// One character of UTF-8 text: its code point and the bytes it takes.
struct Utf8Char {
    char32_t codePoint;
    std::size_t length;
};

/// The well-formed UTF-8 character that starts the text (by isValidUtf8's rules), or nothing
/// when the text is empty or starts with a malformed sequence.
[[nodiscard]] std::optional<Utf8Char> firstUtf8Char(std::string_view text);

/// UTF-8 text to Windows-1252; a character outside the code page becomes '?'.
/// Nothing when the text is not valid UTF-8.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> toWindows1252(std::string_view utf8);

/// ISO-8859-1 bytes to UTF-8 (every byte is one character).
[[nodiscard]] std::string fromLatin1(std::span<const std::uint8_t> bytes);

/// The canonical name of an encoding known here by one of its usual names (compared without
/// regard to case: "latin1" gives "ISO-8859-1"); any other name unchanged.
[[nodiscard]] std::string canonicalEncoding(std::string_view name);

/// Bytes in the named encoding (any of its usual names, or a name iconv knows) to UTF-8; nothing
/// when the encoding is unknown or the bytes are not valid in it.
[[nodiscard]] std::optional<std::string> toUtf8(std::span<const std::uint8_t> bytes,
                                                const std::string& encoding);

/// UTF-8 bytes to text, each malformed sequence replaced by one U+FFFD (a character cut short
/// gives one replacement, not one per byte).
[[nodiscard]] std::string decodeUtf8Lenient(std::span<const std::uint8_t> bytes);

/// A text from a module, a card or a library as it may enter a record, a log or a frame:
/// itself when it is valid UTF-8, else decoded leniently (bad bytes become U+FFFD).
[[nodiscard]] inline std::string validUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    return decodeUtf8Lenient(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace mivora::support
