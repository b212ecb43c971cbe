#pragma once
// Searches of a text for a few bytes, eight bytes a step: a word that holds none of them is
// passed at once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace mivora::support {

namespace words {
inline constexpr std::uint64_t kOnes = 0x0101010101010101U;
inline constexpr std::uint64_t kHigh = 0x8080808080808080U;
/// Non-zero when a byte of `word` is below `n` (n <= 0x80).
constexpr std::uint64_t anyBelow(std::uint64_t word, std::uint64_t n) {
    return (word - kOnes * n) & ~word & kHigh;
}
/// Non-zero when a byte of `word` is `c`.
constexpr std::uint64_t anyEqual(std::uint64_t word, unsigned char c) {
    return anyBelow(word ^ (kOnes * c), 1);
}
}  // namespace words

/// The index of the text's first byte that `stops`, or its size. `inWord` is non-zero for an
/// eight-byte word that holds such a byte; that word is then looked at byte by byte.
template <class InWord, class Stops>
std::size_t firstStop(std::string_view s, InWord inWord, Stops stops) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, s.data() + i, 8);
        if (inWord(word) != 0) break;
    }
    while (i < s.size() && !stops(s[i])) ++i;
    return i;
}

/// The index of the text's first byte among Specials, or its size.
template <char... Specials>
std::size_t firstOf(std::string_view s) {
    return firstStop(
        s,
        [](std::uint64_t w) {
            return (words::anyEqual(w, static_cast<unsigned char>(Specials)) | ...);
        },
        [](char c) { return ((c == Specials) || ...); });
}

}  // namespace mivora::support
