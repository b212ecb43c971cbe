/*
 * Turns bytes into Base64 text and back, three bytes to four characters. The encoder indexes
 * kAlphabet with six-bit values, and the decoder looks characters up in kReverse, which is worked
 * out at compile time from that same alphabet, so a change to one table carries over to the other.
 * Decoding gives the whole result or nothing, not the part read so far.
 */
#include "support/Base64.hpp"

#include <array>

namespace mivora::support {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeReverse() {
    std::array<std::int8_t, 256> r{};
    for (auto& x : r) x = -1;
    for (int i = 0; i < 64; ++i)
        r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return r;
}
constexpr auto kReverse = makeReverse();
}  // namespace

std::string base64Encode(std::span<const std::uint8_t> in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for an input of zero or one
    // byte.
    for (; i + 2 < in.size(); i += 3) {
        std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (std::size_t rest = in.size() - i; rest) {
        // Missing bytes count as zero bits: the single byte 0x4D gives n = 0x4D0000, indices 19
        // and 16, so "TQ==".
        std::uint32_t n = in[i] << 16;
        if (rest == 2) n |= in[i + 1] << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view s) {
    // Empty text passes and gives an empty vector, which is not the same as nothing.
    if (s.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(s.size() / 4 * 3);
    for (std::size_t i = 0; i < s.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i + k];
            if (c == '=') {
                // Padding only in the last group, only at its end.
                if (i + 4 != s.size() || k < 2) return std::nullopt;
                v[k] = 0;
                ++pad;
            } else {
                // A character after '=' is refused, as in "TQ=A".
                if (pad) return std::nullopt;
                // Signed on purpose: -1 marks a character outside the alphabet.
                v[k] =
                    kReverse[static_cast<unsigned char>(c)];  // NOLINT(bugprone-signed-char-misuse)
                if (v[k] < 0) return std::nullopt;
            }
        }
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        // "TQ==" has pad 2, so it gives one byte.
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

}  // namespace mivora::support
