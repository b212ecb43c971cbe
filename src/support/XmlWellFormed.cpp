#include "support/XmlWellFormed.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace mivora::support {

namespace {

// The small steps of the scan, run for nearly every byte: kept inline whatever the optimiser's
// budget for the large functions that call them.
#define MIVORA_STEP [[gnu::always_inline]]

// Byte classes: the bytes a context stops at, and those whose character needs a look.
enum : std::uint16_t {
    kCheck = 1,  // a control character but the blanks, or a byte of a longer UTF-8 sequence
    kLt = 2,
    kBracket = 4,
    kQuote = 8,
    kDash = 16,
    kAmp = 32,
    kQuestion = 64,
    kGt = 128,
    kPercent = 256,
    kNameStart = 512,  // ASCII letters, '_' and ':'; bytes from 0x80 are looked at as characters
    kNameChar = 1024,  // the above, digits, '-' and '.'
};

constexpr std::array<std::uint16_t, 256> kClass = [] {
    std::array<std::uint16_t, 256> c{};
    // Tab, line feed and carriage return are allowed everywhere: no stop for them.
    for (int b = 0; b < 0x20; ++b)
        if (b != '\t' && b != '\n' && b != '\r') c[b] = kCheck;
    for (int b = 0x80; b < 0x100; ++b) c[b] = kCheck;
    c['<'] = kLt;
    c['>'] = kGt;
    c['"'] = c['\''] = kQuote;
    c['['] = c[']'] = kBracket;
    c['-'] = kDash;
    c['?'] = kQuestion;
    c['&'] = kAmp;
    c['%'] = kPercent;
    for (int b = 'a'; b <= 'z'; ++b) c[b] = c[b - 'a' + 'A'] = kNameStart | kNameChar;
    c['_'] = c[':'] = kNameStart | kNameChar;
    for (int b = '0'; b <= '9'; ++b) c[b] = kNameChar;
    c['-'] |= kNameChar;
    c['.'] = kNameChar;
    return c;
}();

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isXmlChar(std::uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool isNameStart(std::uint32_t cp) {
    if (cp < 0x80) return (kClass[cp] & kNameStart) != 0;
    return (cp >= 0xC0 && cp <= 0xD6) || (cp >= 0xD8 && cp <= 0xF6) ||
           (cp >= 0xF8 && cp <= 0x2FF) || (cp >= 0x370 && cp <= 0x37D) ||
           (cp >= 0x37F && cp <= 0x1FFF) || (cp >= 0x200C && cp <= 0x200D) ||
           (cp >= 0x2070 && cp <= 0x218F) || (cp >= 0x2C00 && cp <= 0x2FEF) ||
           (cp >= 0x3001 && cp <= 0xD7FF) || (cp >= 0xF900 && cp <= 0xFDCF) ||
           (cp >= 0xFDF0 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0xEFFFF);
}

bool isNameChar(std::uint32_t cp) {
    if (cp < 0x80) return (kClass[cp] & kNameChar) != 0;
    return isNameStart(cp) || cp == 0xB7 || (cp >= 0x300 && cp <= 0x36F) ||
           (cp >= 0x203F && cp <= 0x2040);
}

bool isPubidChar(unsigned char c) {
    return c == ' ' || c == '\r' || c == '\n' || (c < 0x80 && std::isalnum(c) != 0) ||
           std::strchr("-'()+,./:=?;!*#@$_%", c) != nullptr;
}

std::string hex(unsigned char c) {
    constexpr const char* kDigits = "0123456789ABCDEF";
    return {kDigits[c >> 4], kDigits[c & 0xF]};
}

#if defined(__SSE2__)
template <std::size_t N>
using Bytes [[gnu::vector_size(N)]] = unsigned char;
template <std::size_t N>
using SignedBytes [[gnu::vector_size(N)]] = signed char;

/// What the usual content of an element needs of its bytes, 64 at a time: a bit for each byte
/// where text stops ('<', '&', ']', a control but the blanks, a byte from 0x80) and one for each
/// ASCII name character. The bits of a block are worked out from its bytes alone, ahead of the
/// walk, which then goes from bit to bit without waiting on a load of the bytes.
class BlockIndex {
  public:
    static constexpr std::size_t kBlock = 64;

    /// Over the `n` bytes at `p`, 32 bytes a step when `wide` (the processor has AVX2). No block
    /// is worked out before a search needs it.
    BlockIndex(const unsigned char* p, std::size_t n, bool wide)
        : p_(p), n_(n), wide_(wide), base_(n) {}
    /// The first byte from `i` on where text stops, or the end.
    MIVORA_STEP std::size_t textEnd(std::size_t i) { return next<false>(i); }
    /// The first byte from `i` on that is no ASCII name character, or the end.
    MIVORA_STEP std::size_t nameEnd(std::size_t i) { return next<true>(i); }

  private:
    struct Masks {
        std::uint64_t stops;
        std::uint64_t names;
    };
    /// Blocks worked out at once, for their constants to be set up once.
    static constexpr std::size_t kAhead = 4;

    template <bool Names>
    MIVORA_STEP std::size_t next(std::size_t i) {
        for (;;) {
            if (i - base_ >= kBlock) {
                if (i >= n_) return n_;
                // Most often the next block, already worked out.
                if (i - base_ < 2 * kBlock && at_ + 1 < count_) {
                    base_ += kBlock;
                    ++at_;
                } else {
                    fill(i & ~(kBlock - 1));
                }
            }
            // NULs follow the end: no search goes past it.
            const Masks& m = ahead_[at_];
            if (const std::uint64_t bits = (Names ? ~m.names : m.stops) >> (i - base_); bits != 0)
                return i + static_cast<std::size_t>(__builtin_ctzll(bits));
            i = base_ + kBlock;
        }
    }
    /// The blocks from `base` on, the last one followed by NULs up to a whole block. Not inline:
    /// the walk keeps its registers.
    [[gnu::noinline]] void fill(std::size_t base) {
        base_ = base;
        at_ = 0;
        const std::size_t left = n_ - base;
        count_ = std::min(left / kBlock, kAhead);
        masks(p_ + base, count_, ahead_.data());
        if (count_ < kAhead && left % kBlock != 0) {
            std::array<unsigned char, kBlock> tail{};
            std::memcpy(tail.data(), p_ + base + count_ * kBlock, left % kBlock);
            masks(tail.data(), 1, ahead_.data() + count_);
            ++count_;
        }
    }
    void masks(const unsigned char* q, std::size_t blocks, Masks* out) const {
        if (wide_)
            wideMasks(q, blocks, out);
        else
            narrowMasks(q, blocks, out);
    }
    /// Byte by byte, all ones in `stops` where text stops and in `names` where an ASCII name
    /// character stands; `V` holds 16 or 32 bytes.
    template <class V>
    MIVORA_STEP static void classify(const V& v, V& stops, V& names) {
        using Signed = SignedBytes<sizeof(V)>;
        const auto s = reinterpret_cast<Signed>(v);
        // Signed: the controls and the bytes from 0x80 alike.
        const Signed look = s < 0x20;
        const Signed blank = (s == '\t') | (s == '\n') | (s == '\r');
        stops = reinterpret_cast<V>((look & ~blank) | (s == '<') | (s == '&') | (s == ']'));
        // Ranges by one signed comparison each, their first byte moved to -128: the letters,
        // and '-', '.', the digits and ':' but '/' among them.
        const auto letter = reinterpret_cast<Signed>((v | 0x20) + (0x80 - 'a')) < -0x80 + 26;
        const auto other = reinterpret_cast<Signed>(v + (0x80 - '-')) < -0x80 + (':' - '-' + 1);
        names = reinterpret_cast<V>(letter | (other & ~(s == '/')) | (s == '_'));
    }
    /// The masks of the `blocks` whole blocks at `q`, sixteen bytes a step.
    static void narrowMasks(const unsigned char* q, std::size_t blocks, Masks* out) {
        using V = Bytes<16>;
        for (std::size_t b = 0; b < blocks; ++b, q += kBlock) {
            Masks m{0, 0};
            for (std::size_t k = 0; k < kBlock; k += sizeof(V)) {
                V stops;
                V names;
                classify(
                    reinterpret_cast<V>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k))),
                    stops, names);
                m.stops |= std::uint64_t{static_cast<std::uint16_t>(
                               _mm_movemask_epi8(reinterpret_cast<__m128i>(stops)))}
                           << k;
                m.names |= std::uint64_t{static_cast<std::uint16_t>(
                               _mm_movemask_epi8(reinterpret_cast<__m128i>(names)))}
                           << k;
            }
            out[b] = m;
        }
    }
    /// narrowMasks() 32 bytes a step.
    [[gnu::target("avx2")]] static void wideMasks(const unsigned char* q, std::size_t blocks,
                                                  Masks* out) {
        using V = Bytes<32>;
        for (std::size_t b = 0; b < blocks; ++b, q += kBlock) {
            Masks m{0, 0};
            for (std::size_t k = 0; k < kBlock; k += sizeof(V)) {
                V stops;
                V names;
                classify(reinterpret_cast<V>(
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k))),
                         stops, names);
                m.stops |= std::uint64_t{static_cast<std::uint32_t>(
                               _mm256_movemask_epi8(reinterpret_cast<__m256i>(stops)))}
                           << k;
                m.names |= std::uint64_t{static_cast<std::uint32_t>(
                               _mm256_movemask_epi8(reinterpret_cast<__m256i>(names)))}
                           << k;
            }
            out[b] = m;
        }
    }

    const unsigned char* p_;
    std::size_t n_;
    bool wide_;
    // Past every position at first: the first search works its block out.
    std::size_t base_;
    std::size_t at_ = 0;
    std::size_t count_ = 0;
    std::array<Masks, kAhead> ahead_{};
};
#endif

/// One pass over a UTF-8 document. `Simd` chooses how runs of plain characters are passed over;
/// the verdict is the same.
template <bool Simd>
class Scan {
  public:
    /// `wide`: 32-byte steps where 16 would do, for a processor with AVX2.
    explicit Scan(std::string_view s, bool wide = false) : s_(s), wide_(wide) {}

    /// The length of the document without its trailing NULs.
    std::size_t run() {
        auto nul = s_.find('\0');
        if (nul != std::string_view::npos) {
            if (s_.find_first_not_of('\0', nul) != std::string_view::npos)
                fail("content after a NUL character", nul);
            s_ = s_.substr(0, nul);
        }
        bool root = false;
        bool doctypeSeen = false;
        for (;;) {
            skipSpaces();
            if (atEnd()) break;
            if (cur() != '<') {
                // Text, a reference or a stray character outside the root; controls first.
                skipTo(kLt);
                fail("text outside the root element", i_);
            }
            if (at("<?")) {
                instruction();
            } else if (at("<!--")) {
                comment();
            } else if (at("<!DOCTYPE")) {
                if (root || doctypeSeen) fail("a document type declaration out of place", i_);
                doctypeSeen = true;
                doctype();
            } else if (at("<!")) {
                fail("markup outside the root element", i_);
            } else if (root) {
                fail("a document holds exactly one root element", i_);
            } else {
                element();
                root = true;
            }
        }
        if (!root) fail("a document holds exactly one root element", i_);
        return s_.size();
    }

  private:
    [[noreturn]] static void fail(const std::string& what, std::size_t at) {
        throw XmlReadError(what + " at offset " + std::to_string(at));
    }
    MIVORA_STEP [[nodiscard]] bool atEnd() const { return i_ >= s_.size(); }
    MIVORA_STEP [[nodiscard]] unsigned char cur() const {
        return static_cast<unsigned char>(s_[i_]);
    }
    MIVORA_STEP [[nodiscard]] bool at(std::string_view literal) const {
        return s_.size() - i_ >= literal.size() &&
               std::memcmp(s_.data() + i_, literal.data(), literal.size()) == 0;
    }
    /// Fails at the end of the document: what was open is never closed.
    MIVORA_STEP void need(const char* what) const {
        if (atEnd()) fail(std::string("unclosed ") + what, i_);
    }
    MIVORA_STEP void expect(char c, const char* what) {
        if (atEnd() || s_[i_] != c) fail(std::string("malformed ") + what, i_);
        ++i_;
    }
    /// Moves past the keyword, which must stand there.
    void keyword(std::string_view word, const char* what) {
        if (!at(word)) fail(std::string("malformed ") + what, i_);
        i_ += word.size();
    }

    /// Moves to the next byte of one of the classes `stops` (or to the end), checking every
    /// character passed. The input is valid UTF-8, so a byte of a longer sequence never looks
    /// like markup.
    void skipTo(std::uint16_t stops) {
        const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
        const auto mask = static_cast<std::uint16_t>(stops | kCheck);
        for (;;) {
            // A local index: stores to the member could alias the bytes read.
            const std::size_t i = plainRun(p, i_, s_.size(), mask);
            i_ = i;
            if (i >= s_.size() || (kClass[p[i]] & stops) != 0) return;
            check();
        }
    }
    /// The first byte of the classes `mask` from `i` on, or `end`: four bytes a step while four
    /// remain.
    MIVORA_STEP static std::size_t plainRun(const unsigned char* p, std::size_t i, std::size_t end,
                                            std::uint16_t mask) {
        for (; i + 4 <= end; i += 4) {
            if ((kClass[p[i]] & mask) != 0) return i;
            if ((kClass[p[i + 1]] & mask) != 0) return i + 1;
            if ((kClass[p[i + 2]] & mask) != 0) return i + 2;
            if ((kClass[p[i + 3]] & mask) != 0) return i + 3;
        }
        while (i < end && (kClass[p[i]] & mask) == 0) ++i;
        return i;
    }
#if defined(__SSE2__)
    /// The characters of the stop classes, for the sixteen-byte search.
    template <std::uint16_t Stops>
    static constexpr auto kStopChars = [] {
        std::array<unsigned char, 16> chars{};
        std::size_t n = 0;
        for (int b = 0x20; b < 0x80; ++b)
            if (kClass[b] & Stops) chars[n++] = static_cast<unsigned char>(b);
        return std::pair{chars, n};
    }();
    /// skipTo for stops known at compile time: sixteen bytes a step to the next byte that may
    /// need a look, which is then looked at as skipTo would.
    template <std::uint16_t Stops>
    void skipToSimd() {
        const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
        const std::size_t n = s_.size();
        constexpr auto mask = static_cast<std::uint16_t>(Stops | kCheck);
        constexpr auto chars = kStopChars<Stops>;
        std::size_t i = i_;
        for (;;) {
            // Most runs between tags are short (a line break and an indent): their first bytes
            // are looked at as skipTo would.
            const std::size_t end = std::min(n, i + 16);
            i = plainRun(p, i, end, mask);
            // Then sixteen bytes a step to the next that may need a look.
            for (bool more = i == end; more;) {
                if (i + 16 > n) {
                    i = plainRun(p, i, n, mask);
                    break;
                }
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                // Controls (blanks among them, let through below), bytes from 0x80 (their high
                // bit, as it stands) and the stops.
                __m128i m =
                    _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
                m = _mm_or_si128(m, v);
                [&]<std::size_t... K>(std::index_sequence<K...>) {
                    ((m = _mm_or_si128(
                          m, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(chars.first[K]))))),
                     ...);
                }
                (std::make_index_sequence<chars.second>{});
                const int bits = _mm_movemask_epi8(m);
                if (bits == 0) {
                    i += 16;
                    continue;
                }
                i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
                more = (kClass[p[i]] & mask) == 0;
                i += more;  // a blank, which the class table lets through
            }
            i_ = i;
            if (i >= n || (kClass[p[i]] & Stops) != 0) return;
            check();
            i = i_;
        }
    }
#endif
    template <std::uint16_t Stops>
    MIVORA_STEP void skipToFast() {
#if defined(__SSE2__)
        if constexpr (Simd) {
            skipToSimd<Stops>();
            return;
        }
#endif
        skipTo(Stops);
    }

    /// Moves past the character at hand, a control character or one of several bytes, unless
    /// it is not valid UTF-8 or XML 1.0 excludes it.
    void check() {
        const auto c = cur();
        if (c < 0x80) {
            if (!isSpace(c)) fail("control character U+00" + hex(c) + " in the document", i_);
            ++i_;
            return;
        }
        const auto [cp, n] = characterAt(i_);
        if (n == 0) throw XmlReadError("the document is not valid UTF-8");
        if (cp == 0xFFFE || cp == 0xFFFF)
            fail("non-character U+FFF" + std::string(cp == 0xFFFE ? "E" : "F") + " in the document",
                 i_);
        i_ += n;
    }
    /// True when it passed at least one blank.
    MIVORA_STEP bool skipSpaces() {
        const std::size_t from = i_;
        while (!atEnd() && isSpace(cur())) ++i_;
        return i_ != from;
    }
    void requireSpaces(const char* what) {
        if (!skipSpaces()) fail(std::string("malformed ") + what, i_);
    }
    /// Moves past `close`, whose first byte is of the class `first`; fails when it never comes.
    void skipPast(std::string_view close, std::uint16_t first, const char* what) {
        for (;;) {
            skipTo(first);
            need(what);
            if (at(close)) {
                i_ += close.size();
                return;
            }
            ++i_;
        }
    }

    /// The character at `at` and the length of its UTF-8 sequence; length 0 when the sequence is
    /// malformed (cut short, overlong, a surrogate or beyond U+10FFFF).
    [[nodiscard]] std::pair<std::uint32_t, std::size_t> characterAt(std::size_t at) const {
        const auto* p = reinterpret_cast<const unsigned char*>(s_.data()) + at;
        const std::size_t left = s_.size() - at;
        if (p[0] < 0x80) return {p[0], 1};
        const std::size_t n = p[0] < 0xC2   ? 0
                              : p[0] < 0xE0 ? 2
                              : p[0] < 0xF0 ? 3
                              : p[0] < 0xF5 ? 4
                                            : 0;
        if (n == 0 || left < n) return {0, 0};
        std::uint32_t cp = p[0] & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            if ((p[k] & 0xC0) != 0x80) return {0, 0};
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return {0, 0};
        return {cp, n};
    }
    /// Whether a name character stands at `at` (the first of a name when `first`).
    MIVORA_STEP [[nodiscard]] bool nameCharAt(std::size_t at, bool first) const {
        if (at >= s_.size()) return false;
        const auto c = static_cast<unsigned char>(s_[at]);
        if (c < 0x80) return (kClass[c] & (first ? kNameStart : kNameChar)) != 0;
        return wideNameCharAt(at, first);
    }
    [[nodiscard]] bool wideNameCharAt(std::size_t at, bool first) const {
        const auto [cp, n] = characterAt(at);
        if (n == 0) throw XmlReadError("the document is not valid UTF-8");
        return first ? isNameStart(cp) : isNameChar(cp);
    }
    /// A Name (or, with `token`, an Nmtoken) at hand; fails when none starts here.
    std::string_view name(const char* what, bool token = false) {
        const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
        const std::size_t n = s_.size();
        const std::size_t from = i_;
        if (!nameCharAt(from, !token)) fail(std::string("malformed ") + what, from);
        // A local index (stores to the member could alias the bytes read); ASCII runs, the
        // usual names, by the class table alone.
        std::size_t i = from + (p[from] < 0x80 ? 1 : characterAt(from).second);
        for (;;) {
            // Four bytes a step while four remain.
            for (; i + 4 <= n; i += 4)
                if ((kClass[p[i]] & kClass[p[i + 1]] & kClass[p[i + 2]] & kClass[p[i + 3]] &
                     kNameChar) == 0)
                    break;
            while (i < n && (kClass[p[i]] & kNameChar) != 0) ++i;
            if (i >= n || p[i] < 0x80 || !wideNameCharAt(i, false)) break;
            i += characterAt(i).second;
        }
        i_ = i;
        return s_.substr(from, i - from);
    }

    /// A reference at '&': a character reference to a character of XML 1.0, or a predefined
    /// entity (any other when `anyEntity`, which an entity's value may hold unresolved).
    void reference(bool anyEntity = false) {
        const std::size_t from = i_++;
        if (!atEnd() && cur() == '#') {
            ++i_;
            const bool hexadecimal = !atEnd() && cur() == 'x';
            i_ += hexadecimal;
            std::uint32_t cp = 0;
            const std::size_t digits = i_;
            for (; !atEnd(); ++i_) {
                const auto c = cur();
                int d = c >= '0' && c <= '9' ? c - '0' : -1;
                if (hexadecimal && d < 0 && std::isxdigit(c)) d = std::tolower(c) - 'a' + 10;
                if (d < 0) break;
                // Past U+10FFFF it cannot be a character: kept there, whatever follows.
                cp = std::min<std::uint32_t>(cp * (hexadecimal ? 16 : 10) + d, 0x110000);
            }
            if (i_ == digits || atEnd() || cur() != ';')
                fail("malformed character reference", from);
            ++i_;
            if (!isXmlChar(cp))
                fail("character reference " + std::string(s_.substr(from, i_ - from)) +
                         " to no character of XML",
                     from);
            return;
        }
        auto entity = name("entity reference");
        if (atEnd() || cur() != ';') fail("malformed entity reference", from);
        ++i_;
        if (anyEntity) return;
        if (entity != "lt" && entity != "gt" && entity != "amp" && entity != "apos" &&
            entity != "quot")
            fail("undeclared entity &" + std::string(entity) + ";", from);
    }

    MIVORA_STEP void text() {
        for (;;) {
            skipToFast<kLt | kAmp | kBracket>();
            if (atEnd() || cur() == '<') return;
            if (cur() == '&') {
                reference();
                continue;
            }
            if (at("]]>")) fail("\"]]>\" in text", i_);
            ++i_;
        }
    }

    /// The root element and all it holds; open elements are kept on a stack, not in calls.
    void element() {
        // A stack grown by hand: pushing is on the path of every element.
        std::vector<std::string_view> open(32);
        std::size_t depth = 0;
        if (!startTag()) push(open, depth, tag_);
#if defined(__SSE2__)
        BlockIndex index(reinterpret_cast<const unsigned char*>(s_.data()), s_.size(), wide_);
#endif
        while (depth != 0) {
#if defined(__SSE2__)
            if constexpr (Simd) {
                plainContent(index, open, depth);
                if (depth == 0) break;
            }
#endif
            text();
            if (atEnd()) fail("unclosed element <" + std::string(open[depth - 1]) + ">", i_);
            const std::size_t from = i_;
            const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
            if (next == '/') {
                i_ += 2;
                // Most often the open element's name, whole: compared in place.
                const auto top = open[depth - 1];
                if (!closes(top)) {
                    auto closing = name("end tag");
                    fail("end tag </" + std::string(closing) + "> does not close <" +
                             std::string(top) + ">",
                         from);
                }
                i_ += top.size();
                skipSpaces();
                expect('>', "end tag");
                --depth;
            } else if (next == '?') {
                instruction();
            } else if (at("<!--")) {
                comment();
            } else if (at("<![CDATA[")) {
                i_ += 9;
                skipPast("]]>", kBracket, "CDATA section");
            } else if (next == '!') {
                fail("markup declaration inside an element", i_);
            } else if (!startTag()) {
                push(open, depth, tag_);
            }
        }
    }
    MIVORA_STEP static void push(std::vector<std::string_view>& open, std::size_t& depth,
                                 std::string_view name) {
        if (depth == open.size()) [[unlikely]]
            open.resize(2 * depth);
        open[depth++] = name;
    }
#if defined(__SSE2__)
    /// The usual content of a card, passed with the position in a register: text without
    /// references, start tags without attributes and end tags that close the open element at
    /// once. Stops at anything else, which the general steps take from there, or when the root
    /// element is closed.
    [[gnu::noinline]] void plainContent(BlockIndex& shared, std::vector<std::string_view>& open,
                                        std::size_t& shallower) {
        // Locals all, for registers.
        const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
        const std::size_t n = s_.size();
        // Up to here, what any step reads lies in the document.
        const std::size_t safe = n > BlockIndex::kBlock ? n - BlockIndex::kBlock : 0;
        std::size_t i = i_;
        BlockIndex index = shared;
        std::size_t depth = shallower;
        std::string_view* names = open.data();
        std::size_t room = open.size();
        for (;;) {
            i = index.textEnd(i);
            if (i >= safe || p[i] != '<') break;
            if (p[i + 1] == '/') {
                const auto top = names[depth - 1];
                const std::size_t end = i + 2 + top.size();
                if (top.size() > 32 || !sameName(p + i + 2, top) || p[end] != '>') break;
                i = end + 1;
                if (--depth == 0) break;
            } else {
                if ((kClass[p[i + 1]] & kNameStart) == 0) break;
                const std::size_t end = index.nameEnd(i + 2);
                if (end >= safe) break;
                if (p[end] == '>') {
                    if (depth == room) [[unlikely]] {
                        open.resize(2 * depth);
                        names = open.data();
                        room = open.size();
                    }
                    names[depth++] = {s_.data() + i + 1, end - i - 1};
                    i = end + 1;
                } else if (p[end] == '/' && p[end + 1] == '>') {
                    i = end + 2;
                } else {
                    break;
                }
            }
        }
        i_ = i;
        shared = index;
        shallower = depth;
    }
    /// Whether the bytes at `at` begin with `name`, of at most 32 bytes, 32 of them readable at
    /// each: its first and its last sixteen bytes compared at once.
    MIVORA_STEP static bool sameName(const unsigned char* at, std::string_view name) {
        const auto* q = reinterpret_cast<const unsigned char*>(name.data());
        auto same = [](const unsigned char* a, const unsigned char* b) {
            return static_cast<unsigned>(_mm_movemask_epi8(
                _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)))));
        };
        if (name.size() <= 16) {
            const unsigned wanted = (1U << name.size()) - 1;
            return (same(at, q) & wanted) == wanted;
        }
        const std::size_t last = name.size() - 16;
        return (same(at, q) & same(at + last, q + last)) == 0xFFFFU;
    }
#endif

    /// Whether the name at hand is `open`, whole.
    MIVORA_STEP [[nodiscard]] bool closes(std::string_view open) const {
        return s_.size() - i_ >= open.size() &&
               std::memcmp(s_.data() + i_, open.data(), open.size()) == 0 &&
               !nameCharAt(i_ + open.size(), false);
    }

    /// A start tag at '<', its name left in tag_; true when it is an empty-element tag.
    bool startTag() {
        ++i_;
        tag_ = name("start tag");
        attributes_.clear();
        for (;;) {
            const bool spaced = skipSpaces();
            need("start tag");
            if (cur() == '>') {
                ++i_;
                return false;
            }
            if (at("/>")) {
                i_ += 2;
                return true;
            }
            if (!spaced) fail("malformed start tag <" + std::string(tag_) + ">", i_);
            const std::size_t from = i_;
            auto attribute = name("attribute");
            if (std::find(attributes_.begin(), attributes_.end(), attribute) != attributes_.end())
                fail("attribute \"" + std::string(attribute) + "\" repeated", from);
            attributes_.push_back(attribute);
            skipSpaces();
            expect('=', "attribute");
            skipSpaces();
            attributeValue(attribute);
        }
    }

    /// A quoted attribute value: no "<", references well formed.
    void attributeValue(std::string_view attribute) {
        need("attribute value");
        const char quote = s_[i_];
        if (quote != '"' && quote != '\'') fail("malformed attribute value", i_);
        ++i_;
        for (;;) {
            skipTo(kQuote | kLt | kAmp);
            need("attribute value");
            const auto c = cur();
            if (c == '<')
                fail(R"("<" in the value of attribute ")" + std::string(attribute) + "\"", i_);
            if (c == '&') {
                reference();
                continue;
            }
            ++i_;
            if (c == static_cast<unsigned char>(quote)) return;
        }
    }

    void comment() {
        i_ += 4;
        for (;;) {
            skipTo(kDash);
            need("comment");
            if (at("--")) {
                if (!at("-->")) fail("\"--\" inside a comment", i_);
                i_ += 3;
                return;
            }
            ++i_;
        }
    }

    void instruction() {
        const std::size_t start = i_;
        i_ += 2;
        auto target = name("processing instruction");
        if (target.size() == 3 && std::tolower(static_cast<unsigned char>(target[0])) == 'x' &&
            std::tolower(static_cast<unsigned char>(target[1])) == 'm' &&
            std::tolower(static_cast<unsigned char>(target[2])) == 'l') {
            if (start != 0) fail("an XML declaration anywhere but at the start", start);
            if (target != "xml") fail("malformed XML declaration", start);
            declaration(start);
            return;
        }
        if (at("?>")) {
            i_ += 2;
            return;
        }
        requireSpaces("processing instruction");
        skipPast("?>", kQuestion, "processing instruction");
    }

    /// version, then encoding and standalone if present, in that order.
    void declaration(std::size_t start) {
        auto value = [&](std::string_view key, bool required) -> std::optional<std::string_view> {
            const std::size_t before = i_;
            skipSpaces();
            if (i_ == before || !at(key)) {
                if (required) fail("malformed XML declaration", start);
                i_ = before;
                return std::nullopt;
            }
            i_ += key.size();
            skipSpaces();
            if (atEnd() || cur() != '=') fail("malformed XML declaration", start);
            ++i_;
            skipSpaces();
            if (atEnd() || (cur() != '"' && cur() != '\''))
                fail("malformed XML declaration", start);
            const char quote = s_[i_++];
            const std::size_t from = i_;
            skipTo(kQuote);
            if (atEnd() || s_[i_] != quote) fail("malformed XML declaration", start);
            return s_.substr(from, i_++ - from);
        };
        auto version = value("version", true);
        if (!version->starts_with("1.") || version->size() == 2 ||
            version->find_first_not_of("0123456789", 2) != std::string_view::npos)
            fail("XML version \"" + std::string(*version) + "\" is not 1.x", start);
        if (auto encoding = value("encoding", false);
            encoding &&
            (encoding->empty() || !std::isalpha(static_cast<unsigned char>(encoding->front())) ||
             encoding->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "abcdefghijklmnopqrstuvwxyz0123456789._-") !=
                 std::string_view::npos))
            fail("malformed XML declaration", start);
        if (auto standalone = value("standalone", false);
            standalone && *standalone != "yes" && *standalone != "no")
            fail("malformed XML declaration", start);
        skipSpaces();
        if (!at("?>")) fail("malformed XML declaration", start);
        i_ += 2;
    }

    // The document type declaration: checked, not processed (nothing it declares is used).

    void doctype() {
        constexpr const char* kWhat = "document type declaration";
        i_ += 9;
        requireSpaces(kWhat);
        (void)name(kWhat);
        if (skipSpaces() && (at("SYSTEM") || at("PUBLIC"))) {
            externalId(false);
            skipSpaces();
        }
        need(kWhat);
        if (cur() == '[') {
            ++i_;
            internalSubset();
            skipSpaces();
        }
        expect('>', kWhat);
    }

    /// SYSTEM and a system literal, or PUBLIC and a public identifier, followed by a system
    /// literal unless `publicAlone` lets it stand alone (a notation).
    void externalId(bool publicAlone) {
        constexpr const char* kWhat = "external identifier";
        if (at("SYSTEM")) {
            i_ += 6;
            requireSpaces(kWhat);
            literal(false);
            return;
        }
        keyword("PUBLIC", kWhat);
        requireSpaces(kWhat);
        literal(true);
        const bool spaced = skipSpaces();
        if (publicAlone && (atEnd() || (cur() != '"' && cur() != '\''))) return;
        if (!spaced) fail(std::string("malformed ") + kWhat, i_);
        literal(false);
    }

    /// A quoted system literal (any characters), or a public identifier (PubidChar only).
    void literal(bool pubid) {
        need("literal");
        const char quote = s_[i_];
        if (quote != '"' && quote != '\'') fail("malformed literal", i_);
        ++i_;
        for (;;) {
            if (pubid) {
                while (!atEnd() && cur() != static_cast<unsigned char>(quote) && isPubidChar(cur()))
                    ++i_;
            } else {
                skipTo(kQuote);
            }
            need("literal");
            if (cur() == static_cast<unsigned char>(quote)) {
                ++i_;
                return;
            }
            if (pubid) fail("character not allowed in a public identifier", i_);
            ++i_;
        }
    }

    void internalSubset() {
        constexpr const char* kWhat = "document type declaration";
        for (;;) {
            skipSpaces();
            need(kWhat);
            if (cur() == ']') {
                ++i_;
                return;
            }
            if (cur() == '%') {
                parameterReference();
            } else if (at("<!--")) {
                comment();
            } else if (at("<?")) {
                instruction();
            } else if (at("<!ELEMENT")) {
                elementDeclaration();
            } else if (at("<!ATTLIST")) {
                attributeListDeclaration();
            } else if (at("<!ENTITY")) {
                entityDeclaration();
            } else if (at("<!NOTATION")) {
                notationDeclaration();
            } else {
                fail(std::string("malformed ") + kWhat, i_);
            }
        }
    }

    void parameterReference() {
        const std::size_t from = i_++;
        (void)name("parameter entity reference");
        if (atEnd() || cur() != ';') fail("malformed parameter entity reference", from);
        ++i_;
    }

    void elementDeclaration() {
        constexpr const char* kWhat = "element declaration";
        i_ += 9;
        requireSpaces(kWhat);
        (void)name(kWhat);
        requireSpaces(kWhat);
        if (at("EMPTY")) {
            i_ += 5;
        } else if (at("ANY")) {
            i_ += 3;
        } else {
            need(kWhat);
            if (cur() != '(') fail(std::string("malformed ") + kWhat, i_);
            contentModel();
        }
        skipSpaces();
        expect('>', kWhat);
    }

    /// Mixed content, or a choice or sequence of content particles, at '('.
    void contentModel() {
        constexpr const char* kWhat = "content model";
        ++i_;
        skipSpaces();
        if (!at("#PCDATA")) {
            group(1);
            return;
        }
        i_ += 7;
        skipSpaces();
        bool names = false;
        while (!atEnd() && cur() == '|') {
            ++i_;
            skipSpaces();
            (void)name(kWhat);
            skipSpaces();
            names = true;
        }
        expect(')', kWhat);
        if (!atEnd() && cur() == '*')
            ++i_;
        else if (names)
            fail(std::string("malformed ") + kWhat, i_);
    }

    /// The particles of a choice or a sequence, after its '(' and blanks, and its ')'.
    void group(int depth) {
        constexpr const char* kWhat = "content model";
        // Deeper groups than any real model has: refused before they could exhaust the stack.
        if (depth > 64) fail("content model nested too deep", i_);
        char separator = 0;
        for (;;) {
            need(kWhat);
            if (cur() == '(') {
                ++i_;
                skipSpaces();
                group(depth + 1);
            } else {
                (void)name(kWhat);
                occurrence();
            }
            skipSpaces();
            need(kWhat);
            const char c = s_[i_];
            if (c == ')') break;
            if ((c != '|' && c != ',') || (separator != 0 && c != separator))
                fail(std::string("malformed ") + kWhat, i_);
            separator = c;
            ++i_;
            skipSpaces();
        }
        ++i_;
        occurrence();
    }

    void occurrence() {
        if (!atEnd() && (cur() == '?' || cur() == '*' || cur() == '+')) ++i_;
    }

    void attributeListDeclaration() {
        constexpr const char* kWhat = "attribute-list declaration";
        i_ += 9;
        requireSpaces(kWhat);
        (void)name(kWhat);
        for (;;) {
            const bool spaced = skipSpaces();
            need(kWhat);
            if (cur() == '>') {
                ++i_;
                return;
            }
            if (!spaced) fail(std::string("malformed ") + kWhat, i_);
            auto attribute = name(kWhat);
            requireSpaces(kWhat);
            need(kWhat);
            if (cur() == '(') {
                enumeration(true);
            } else {
                auto type = name(kWhat);
                if (type == "NOTATION") {
                    requireSpaces(kWhat);
                    need(kWhat);
                    if (cur() != '(') fail(std::string("malformed ") + kWhat, i_);
                    enumeration(false);
                } else if (type != "CDATA" && type != "ID" && type != "IDREF" && type != "IDREFS" &&
                           type != "ENTITY" && type != "ENTITIES" && type != "NMTOKEN" &&
                           type != "NMTOKENS") {
                    fail(std::string("malformed ") + kWhat, i_);
                }
            }
            requireSpaces(kWhat);
            if (at("#REQUIRED")) {
                i_ += 9;
            } else if (at("#IMPLIED")) {
                i_ += 8;
            } else {
                if (at("#FIXED")) {
                    i_ += 6;
                    requireSpaces(kWhat);
                }
                attributeValue(attribute);
            }
        }
    }

    /// '(' names or name tokens separated by '|' ')'.
    void enumeration(bool tokens) {
        constexpr const char* kWhat = "enumeration";
        ++i_;
        for (;;) {
            skipSpaces();
            (void)name(kWhat, tokens);
            skipSpaces();
            need(kWhat);
            if (cur() == ')') break;
            expect('|', kWhat);
        }
        ++i_;
    }

    void entityDeclaration() {
        constexpr const char* kWhat = "entity declaration";
        i_ += 8;
        requireSpaces(kWhat);
        const bool parameter = !atEnd() && cur() == '%';
        if (parameter) {
            ++i_;
            requireSpaces(kWhat);
        }
        (void)name(kWhat);
        requireSpaces(kWhat);
        need(kWhat);
        if (cur() == '"' || cur() == '\'') {
            entityValue();
        } else {
            externalId(false);
            if (skipSpaces() && !parameter && at("NDATA")) {
                i_ += 5;
                requireSpaces(kWhat);
                (void)name(kWhat);
            }
        }
        skipSpaces();
        expect('>', kWhat);
    }

    /// A quoted entity value: references well formed; in the internal subset no parameter entity
    /// reference may stand inside a declaration.
    void entityValue() {
        const char quote = s_[i_++];
        for (;;) {
            skipTo(kQuote | kAmp | kPercent);
            need("entity value");
            const auto c = cur();
            if (c == '%') fail("parameter entity reference inside a declaration", i_);
            if (c == '&') {
                reference(true);
                continue;
            }
            ++i_;
            if (c == static_cast<unsigned char>(quote)) return;
        }
    }

    void notationDeclaration() {
        constexpr const char* kWhat = "notation declaration";
        i_ += 10;
        requireSpaces(kWhat);
        (void)name(kWhat);
        requireSpaces(kWhat);
        externalId(true);
        skipSpaces();
        expect('>', kWhat);
    }

    std::string_view s_;
    bool wide_;
    std::size_t i_ = 0;
    std::string_view tag_;
    std::vector<std::string_view> attributes_;
};

#undef MIVORA_STEP

}  // namespace

std::size_t checkWellFormed(std::string_view utf8, XmlScanPath path) {
    switch (path) {
        case XmlScanPath::Simd:
#if defined(__SSE2__)
            return Scan<true>(utf8, __builtin_cpu_supports("avx2") != 0).run();
#endif
        case XmlScanPath::Sse2:
            return Scan<true>(utf8).run();
        case XmlScanPath::Plain:
            break;
    }
    return Scan<false>(utf8).run();
}

}  // namespace mivora::support
