#include "support/Encoding.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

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

std::optional<std::vector<std::uint8_t>> toWindows1252(std::string_view utf8) {
    if (!isValidUtf8(utf8)) return std::nullopt;
    Iconv cd("CP1252", "UTF-8");
    if (!cd.ok()) throw std::runtime_error("iconv has no CP1252 conversion");
    std::string out;
    out.reserve(utf8.size());
    const char* in = utf8.data();
    std::size_t left = utf8.size();
    while (left > 0) {
        int err = cd.convert(in, left, out);
        if (err == 0) break;
        if (err != EILSEQ) return std::nullopt;
        // A character the code page lacks: one '?' in its place.
        std::size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(in), left);
        if (n == 0) return std::nullopt;
        out += '?';
        in += n;
        left -= n;
    }
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

std::string fromLatin1(std::span<const std::uint8_t> bytes) {
    auto r = toUtf8(bytes, "ISO-8859-1");
    if (!r) throw std::runtime_error("iconv has no ISO-8859-1 conversion");
    return std::move(*r);
}

std::optional<std::string> toUtf8(std::span<const std::uint8_t> bytes,
                                  const std::string& encoding) {
    Iconv cd("UTF-8", encoding.c_str());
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
