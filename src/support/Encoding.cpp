#include "support/Encoding.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace mivora::support {

namespace {

class Iconv {
  public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    // iconv_open's failure value is (iconv_t)-1.
    [[nodiscard]] bool ok() const {
        return cd_ != reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)
    }

    /// Converts as much as it can; returns the errno that stopped it (0 when all was converted).
    int convert(const char*& in, std::size_t& inLeft, std::string& out) {
        char buffer[4096];
        while (inLeft > 0) {
            char* dst = buffer;
            std::size_t dstLeft = sizeof buffer;
            auto* src = const_cast<char*>(in);
            std::size_t r = iconv(cd_, &src, &inLeft, &dst, &dstLeft);
            int err = r == static_cast<std::size_t>(-1) ? errno : 0;
            in = src;
            out.append(buffer, static_cast<std::size_t>(dst - buffer));
            if (err == E2BIG) continue;
            if (err) return err;
        }
        return 0;
    }

  private:
    iconv_t cd_;
};

/// Length of the well-formed UTF-8 sequence at `s`, or 0 when it is malformed.
std::size_t utf8SequenceLength(const unsigned char* s, std::size_t left) {
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

/// Length of the malformed stretch at `s` that stands for one character: the lead byte and the
/// continuation bytes that still fitted it (at least 1).
std::size_t malformedLength(const unsigned char* s, std::size_t left) {
    unsigned char c = s[0];
    std::size_t n;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 1;
    }
    if (left < 2 || s[1] < low || s[1] > high) return 1;
    std::size_t k = 2;
    while (k < n && k < left && (s[k] & 0xC0) == 0x80) ++k;
    return k;
}

/// The characters of Windows-1252 at 0x80 to 0x9F; 0 marks a byte the code page leaves unused.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

/// The Windows-1252 byte of a character, if the code page has one.
std::optional<std::uint8_t> cp1252Byte(char32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<std::uint8_t>(cp);
    for (std::size_t i = 0; i < std::size(kCp1252High); ++i)
        if (kCp1252High[i] == cp && cp != 0) return static_cast<std::uint8_t>(0x80 + i);
    return std::nullopt;
}

/// The character of a well-formed sequence of `n` bytes.
char32_t decodeSequence(const unsigned char* s, std::size_t n) {
    if (n == 1) return s[0];
    char32_t cp = s[0] & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (s[i] & 0x3F);
    return cp;
}

enum class SingleByte { Latin1, Cp1252 };

bool sameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

/// The encodings read here by their usual names (those a card library or a Java program may
/// write), the canonical one first. A name that starts with a digit ("8859_1") is no encoding
/// name in a declaration and is not listed.
constexpr std::array<std::array<std::string_view, 14>, 10> kAliases{{
    {"ISO-8859-1", "ISO8859-1", "ISO_8859-1", "ISO8859_1", "ISO_8859_1", "ISO-LATIN-1",
     "ISO_8859-1:1987", "ISO-IR-100", "LATIN1", "L1", "IBM819", "CP819", "CSISOLATIN1"},
    {"WINDOWS-1252", "WINDOWS1252", "WINDOWS_1252", "CP1252", "CP-1252", "CP_1252", "CSWINDOWS1252",
     "IBM1252", "IBM-1252"},
    {"UTF-8", "UTF8", "UTF_8", "UNICODE-1-1-UTF-8", "CSUTF8"},
    {"UTF-16", "UTF16", "UTF_16", "CSUTF16"},
    {"UTF-16BE", "UTF16BE", "UTF_16BE", "X-UTF-16BE", "CSUTF16BE"},
    {"UTF-16LE", "UTF16LE", "UTF_16LE", "X-UTF-16LE", "CSUTF16LE"},
    {"UTF-32", "UTF32", "UTF_32", "CSUTF32"},
    {"UTF-32BE", "UTF32BE", "UTF_32BE", "CSUTF32BE"},
    {"UTF-32LE", "UTF32LE", "UTF_32LE", "CSUTF32LE"},
    {"US-ASCII", "ASCII", "US", "ISO646-US", "ANSI_X3.4-1968", "ISO-IR-6", "CP367", "IBM367",
     "CSASCII"},
}};

/// The single-byte code pages converted here without iconv.
std::optional<SingleByte> singleByte(std::string_view canonical) {
    if (canonical == kAliases[0][0]) return SingleByte::Latin1;
    if (canonical == kAliases[1][0]) return SingleByte::Cp1252;
    return std::nullopt;
}

/// ISO-8859-1 bytes written as UTF-8 at `p`, which has room for two bytes each; returns the end.
char* writeLatin1(char* p, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        if (b < 0x80) {
            *p++ = static_cast<char>(b);
        } else {
            *p++ = static_cast<char>(0xC0 | (b >> 6));
            *p++ = static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return p;
}

/// Single-byte text to UTF-8; nothing when a byte is unused in the code page.
std::optional<std::string> decodeSingleByte(std::span<const std::uint8_t> bytes, SingleByte page) {
    auto character = [page](std::uint8_t b) -> char32_t {
        if (page == SingleByte::Cp1252 && b >= 0x80 && b <= 0x9F) return kCp1252High[b - 0x80];
        return b;
    };
    // The length first, then the bytes written in place.
    if (page == SingleByte::Latin1) {
        auto high = static_cast<std::size_t>(
            std::count_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x80; }));
        std::string out(bytes.size() + high, '\0');
        writeLatin1(out.data(), bytes);
        return out;
    }
    std::size_t length = 0;
    for (std::uint8_t b : bytes) {
        char32_t cp = character(b);
        if (cp == 0 && b != 0) return std::nullopt;
        length += cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
    }
    std::string out(length, '\0');
    char* p = out.data();
    for (std::uint8_t b : bytes) {
        char32_t cp = character(b);
        if (cp < 0x80) {
            *p++ = static_cast<char>(cp);
        } else if (cp < 0x800) {
            *p++ = static_cast<char>(0xC0 | (cp >> 6));
            *p++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *p++ = static_cast<char>(0xE0 | (cp >> 12));
            *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Plain ASCII eight bytes at a time.
        if (i + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = utf8SequenceLength(s + i, bytes.size() - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<Utf8Char> firstUtf8Char(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = utf8SequenceLength(s, text.size());
    if (n == 0) return std::nullopt;
    return Utf8Char{decodeSequence(s, n), n};
}

std::optional<std::vector<std::uint8_t>> toWindows1252(std::string_view utf8) {
    std::vector<std::uint8_t> out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    for (std::size_t i = 0; i < utf8.size();) {
        if (s[i] < 0x80) {
            out.push_back(s[i++]);
            continue;
        }
        std::size_t n = utf8SequenceLength(s + i, utf8.size() - i);
        if (n == 0) return std::nullopt;
        // A character the code page lacks: one '?' in its place.
        out.push_back(cp1252Byte(decodeSequence(s + i, n)).value_or('?'));
        i += n;
    }
    return out;
}

std::string fromLatin1(std::span<const std::uint8_t> bytes) {
    // Labels, decoded by the hundred, are short: one pass into a buffer on the stack.
    constexpr std::size_t kShort = 128;
    if (bytes.size() > kShort) return *decodeSingleByte(bytes, SingleByte::Latin1);
    std::array<char, 2 * kShort> buffer;
    const char* end = writeLatin1(buffer.data(), bytes);
    return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

std::string canonicalEncoding(std::string_view name) {
    for (const auto& names : kAliases)
        for (auto alias : names)
            if (!alias.empty() && sameLetters(alias, name)) return std::string(names[0]);
    return std::string(name);
}

std::optional<std::string> toUtf8(std::span<const std::uint8_t> bytes,
                                  const std::string& encoding) {
    const auto canonical = canonicalEncoding(encoding);
    if (auto page = singleByte(canonical)) return decodeSingleByte(bytes, *page);
    Iconv cd("UTF-8", canonical.c_str());
    if (!cd.ok()) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    const auto* in = reinterpret_cast<const char*>(bytes.data());
    std::size_t left = bytes.size();
    if (cd.convert(in, left, out) != 0) return std::nullopt;
    return out;
}

std::string decodeUtf8Lenient(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t n = utf8SequenceLength(bytes.data() + i, bytes.size() - i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += malformedLength(bytes.data() + i, bytes.size() - i);
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
            i += n;
        }
    }
    return out;
}

}  // namespace mivora::support
