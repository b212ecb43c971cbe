#include "support/XmlMapping.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/Encoding.hpp"

namespace mivora::support {

namespace {

constexpr std::string_view kXsi = "http://www.w3.org/2001/XMLSchema-instance";

bool isBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string lower(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}

/// The encoding named by the XML declaration at the start of the bytes, if any.
std::optional<std::string> declaredEncoding(std::span<const std::uint8_t> bytes) {
    std::string_view head(reinterpret_cast<const char*>(bytes.data()),
                          std::min<std::size_t>(bytes.size(), 256));
    if (!head.starts_with("<?xml")) return std::nullopt;
    auto end = head.find("?>");
    auto decl = head.substr(0, end);
    auto at = decl.find("encoding");
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = decl.substr(at + 8);
    auto q = rest.find_first_of("\"'");
    if (q == std::string_view::npos) return std::nullopt;
    auto close = rest.find(rest[q], q + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(q + 1, close - q - 1));
}

/// A document in UTF-16 or UTF-32: the iconv name of its encoding, the length of its byte-order
/// mark and the size of one code unit.
struct WideEncoding {
    const char* name;
    std::size_t bom;
    std::size_t unit;
};

/// Told by the byte-order mark, else by how "<" or "<?" is written in the first four bytes.
std::optional<WideEncoding> wideEncoding(std::span<const std::uint8_t> b) {
    if (b.size() < 4) return std::nullopt;
    auto is = [&](int b0, int b1, int b2, int b3) {
        return (b0 < 0 || b[0] == b0) && (b1 < 0 || b[1] == b1) && (b2 < 0 || b[2] == b2) &&
               (b3 < 0 || b[3] == b3);
    };
    if (is(0, 0, 0xFE, 0xFF)) return WideEncoding{"UTF-32BE", 4, 4};
    if (is(0xFF, 0xFE, 0, 0)) return WideEncoding{"UTF-32LE", 4, 4};
    if (is(0xFE, 0xFF, -1, -1)) return WideEncoding{"UTF-16BE", 2, 2};
    if (is(0xFF, 0xFE, -1, -1)) return WideEncoding{"UTF-16LE", 2, 2};
    if (is(0, 0, 0, '<')) return WideEncoding{"UTF-32BE", 0, 4};
    if (is('<', 0, 0, 0)) return WideEncoding{"UTF-32LE", 0, 4};
    if (is(0, '<', -1, -1)) return WideEncoding{"UTF-16BE", 0, 2};
    if (is('<', 0, -1, -1)) return WideEncoding{"UTF-16LE", 0, 2};
    return std::nullopt;
}

/// One pass over a UTF-8 document for what the tree parser lets through but XML 1.0 refuses:
/// characters outside its set, a repeated attribute, "<" in an attribute value, "]]>" in text,
/// "--" in a comment and a misplaced or malformed declaration. The structure itself (nesting,
/// names, one root) is left to the tree parser. Trailing NULs, which the library leaves after
/// the document, are cut off; anything else after a NUL is refused.
class WellFormedScan {
  public:
    explicit WellFormedScan(std::string_view s) : s_(s) {}

    /// The length of the document without its trailing NULs.
    std::size_t run() {
        auto nul = s_.find('\0');
        if (nul != std::string_view::npos) {
            if (s_.find_first_not_of('\0', nul) != std::string_view::npos)
                fail("content after a NUL character", nul);
            s_ = s_.substr(0, nul);
        }
        while (!atEnd()) {
            if (cur() == '<')
                markup();
            else
                text();
        }
        return s_.size();
    }

  private:
    // Byte classes: the bytes a context stops at, and those whose character needs a look.
    enum : std::uint8_t {
        kCheck = 1,  // a control character but the blanks, or the lead byte of U+FFFE and U+FFFF
        kLt = 2,
        kBracket = 4,
        kQuote = 8,
        kDash = 16,
        kNameEnd = 32,  // blanks and the punctuation that ends a name in a tag
        kQuestion = 64,
        kGt = 128,
    };
    static constexpr std::array<std::uint8_t, 256> kClass = [] {
        std::array<std::uint8_t, 256> c{};
        // Tab, line feed and carriage return are allowed everywhere: no stop for them.
        for (int b = 0; b < 0x20; ++b)
            if (b != '\t' && b != '\n' && b != '\r') c[b] = kCheck;
        c[0xEF] = kCheck;
        for (char b : {' ', '\t', '\n', '\r', '/', '>', '=', '"', '\'', '<'})
            c[static_cast<unsigned char>(b)] = kNameEnd;
        c['<'] |= kLt;
        c['>'] |= kGt;
        c['"'] |= kQuote;
        c['\''] |= kQuote;
        c['['] = c[']'] = kBracket;
        c['-'] = kDash;
        c['?'] = kQuestion;
        return c;
    }();

    [[noreturn]] static void fail(const std::string& what, std::size_t at) {
        throw XmlReadError(what + " at offset " + std::to_string(at));
    }
    [[nodiscard]] bool atEnd() const { return i_ >= s_.size(); }
    [[nodiscard]] unsigned char cur() const { return static_cast<unsigned char>(s_[i_]); }
    [[nodiscard]] bool at(std::string_view literal) const {
        return s_.size() - i_ >= literal.size() &&
               std::memcmp(s_.data() + i_, literal.data(), literal.size()) == 0;
    }
    static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    /// Moves to the next byte of one of the classes `stops` (or to the end), checking every
    /// character passed. The input is valid UTF-8, so a byte of a longer sequence never looks
    /// like markup.
    void skipTo(std::uint8_t stops) {
        const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
        const std::size_t n = s_.size();
        const auto mask = static_cast<std::uint8_t>(stops | kCheck);
        for (;;) {
            // A local index: stores to the member could alias the bytes read. Four bytes a
            // step while four remain.
            std::size_t i = i_;
            for (; i + 4 <= n; i += 4) {
                if ((kClass[p[i]] & mask) != 0) break;
                if ((kClass[p[i + 1]] & mask) != 0) {
                    i += 1;
                    break;
                }
                if ((kClass[p[i + 2]] & mask) != 0) {
                    i += 2;
                    break;
                }
                if ((kClass[p[i + 3]] & mask) != 0) {
                    i += 3;
                    break;
                }
            }
            while (i < n && (kClass[p[i]] & mask) == 0) ++i;
            i_ = i;
            if (i >= n || (kClass[p[i]] & stops) != 0) return;
            check();
        }
    }
#if defined(__SSE2__)
    /// The characters of the stop classes, for the sixteen-byte search.
    template <std::uint8_t Stops>
    static constexpr auto kStopChars = [] {
        std::array<unsigned char, 16> chars{};
        std::size_t n = 0;
        for (int b = 0x20; b < 0x80; ++b)
            if (kClass[b] & Stops) chars[n++] = static_cast<unsigned char>(b);
        return std::pair{chars, n};
    }();
    /// skipTo for stops known at compile time: sixteen bytes a step to the next byte that may
    /// need a look, which is then looked at as skipTo would.
    template <std::uint8_t Stops>
    void skipToFast() {
        const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
        const std::size_t n = s_.size();
        constexpr auto mask = static_cast<std::uint8_t>(Stops | kCheck);
        constexpr auto chars = kStopChars<Stops>;
        std::size_t i = i_;
        for (;;) {
            while (i + 16 <= n) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                // Controls (blanks among them, let through below), 0xEF and the stops.
                __m128i m =
                    _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
                m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xEF))));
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
                break;
            }
            while (i < n && (kClass[p[i]] & mask) == 0 && i + 16 > n) ++i;
            if (i < n && (kClass[p[i]] & mask) == 0) {
                ++i;  // a blank or control the class table lets through
                continue;
            }
            i_ = i;
            if (i >= n || (kClass[p[i]] & Stops) != 0) return;
            check();
            i = i_;
        }
    }
#else
    template <std::uint8_t Stops>
    void skipToFast() {
        skipTo(Stops);
    }
#endif
    /// Moves past the byte at hand, a control character or 0xEF, unless XML 1.0 excludes it.
    void check() {
        auto c = cur();
        if (c < 0x20 && !isSpace(c))
            fail("control character U+00" + hex(c) + " in the document", i_);
        // U+FFFE and U+FFFF: EF BF BE and EF BF BF.
        if (c == 0xEF && i_ + 2 < s_.size() && static_cast<unsigned char>(s_[i_ + 1]) == 0xBF &&
            (static_cast<unsigned char>(s_[i_ + 2]) & 0xFE) == 0xBE)
            fail("non-character U+FFF" + std::string(s_[i_ + 2] == '\xBE' ? "E" : "F") +
                     " in the document",
                 i_);
        ++i_;
    }
    static std::string hex(unsigned char c) {
        constexpr const char* kDigits = "0123456789ABCDEF";
        return {kDigits[c >> 4], kDigits[c & 0xF]};
    }
    void skipSpaces() {
        while (!atEnd() && isSpace(cur())) ++i_;
    }
    /// Moves past `close`, whose first byte is of the class `first`, or to the end when it never
    /// comes (the tree parser reports that).
    void skipPast(std::string_view close, std::uint8_t first) {
        for (;;) {
            skipTo(first);
            if (atEnd()) return;
            if (at(close)) {
                i_ += close.size();
                return;
            }
            ++i_;
        }
    }

    void text() {
        for (;;) {
            skipToFast<kLt | kBracket>();
            if (atEnd() || cur() == '<') return;
            if (at("]]>")) fail("\"]]>\" in text", i_);
            ++i_;
        }
    }

    void markup() {
        const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
        if (next == '/') {
            skipToFast<kGt>();
            i_ += !atEnd();
        } else if (next == '?') {
            instruction();
        } else if (next != '!') {
            startTag();
        } else if (at("<!--")) {
            comment();
        } else if (at("<![CDATA[")) {
            i_ += 9;
            skipPast("]]>", kBracket);
        } else if (at("<!DOCTYPE")) {
            doctype();
        } else {
            ++i_;  // the tree parser refuses it
        }
    }

    void comment() {
        i_ += 4;
        for (;;) {
            skipTo(kDash);
            if (atEnd()) return;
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
        const std::size_t name = i_;
        skipTo(kNameEnd | kQuestion);
        std::string target(s_.substr(name, i_ - name));
        if (lower(target) == "xml") {
            if (start != 0) fail("an XML declaration anywhere but at the start", start);
            if (target != "xml") fail("malformed XML declaration", start);
            declaration(start);
            return;
        }
        skipPast("?>", kQuestion);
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

    /// Not processed: passed over with its quoted texts and its internal subset, whose comments
    /// follow the comment rule.
    void doctype() {
        i_ += 9;
        bool subset = false;
        for (;;) {
            skipTo(kQuote | kLt | kBracket | kGt);
            if (atEnd()) return;
            const auto c = cur();
            if (c == '"' || c == '\'') {
                ++i_;
                for (;;) {
                    skipTo(kQuote);
                    if (atEnd()) return;
                    if (cur() == c) break;
                    ++i_;
                }
                ++i_;
            } else if (subset && at("<!--")) {
                comment();
            } else if (subset && at("<?")) {
                skipPast("?>", kQuestion);
            } else if (c == '[' || c == ']') {
                subset = c == '[';
                ++i_;
            } else if (c == '>' && !subset) {
                ++i_;
                return;
            } else {
                ++i_;
            }
        }
    }

    void startTag() {
        ++i_;
        skipToFast<kNameEnd>();
        names_.clear();
        while (!atEnd()) {
            skipSpaces();
            if (atEnd()) return;
            const auto c = cur();
            if (c == '>') {
                ++i_;
                return;
            }
            if (kClass[c] & kNameEnd) {
                // '/' before '>', or out of place: the tree parser refuses the tag then.
                ++i_;
                continue;
            }
            const std::size_t from = i_;
            skipTo(kNameEnd);
            auto name = s_.substr(from, i_ - from);
            if (std::find(names_.begin(), names_.end(), name) != names_.end())
                fail("attribute \"" + std::string(name) + "\" repeated", from);
            names_.push_back(name);
            skipSpaces();
            if (atEnd() || cur() != '=') continue;
            ++i_;
            skipSpaces();
            if (atEnd() || (cur() != '"' && cur() != '\'')) continue;
            const char quote = s_[i_++];
            for (;;) {
                skipTo(kQuote | kLt);
                if (atEnd()) return;
                if (cur() == '<')
                    fail(R"("<" in the value of attribute ")" + std::string(name) + "\"", i_);
                if (s_[i_++] == quote) break;
            }
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::vector<std::string_view> names_;
};

}  // namespace

pugi::xml_document parseXml(std::span<const std::uint8_t> bytes, const XmlReadOptions& options,
                            bool assumeUtf8) {
    // Everything is turned into UTF-8 first, so that one scan checks every document.
    std::string converted;
    std::span<const std::uint8_t> input = bytes;
    auto convert = [&](std::span<const std::uint8_t> from, const std::string& encoding) {
        auto utf8 = toUtf8(from, encoding);
        if (!utf8) throw XmlReadError("the document is not valid " + encoding);
        converted = std::move(*utf8);
        input =
            std::span(reinterpret_cast<const std::uint8_t*>(converted.data()), converted.size());
    };
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        input = bytes.subspan(3);
    } else if (auto wide = assumeUtf8 ? std::nullopt : wideEncoding(bytes)) {
        auto units = bytes.subspan(wide->bom);
        // Trailing NULs need not end on a whole code unit.
        auto whole = units.size() - units.size() % wide->unit;
        if (std::all_of(units.begin() + static_cast<std::ptrdiff_t>(whole), units.end(),
                        [](std::uint8_t b) { return b == 0; }))
            units = units.first(whole);
        convert(units, wide->name);
        // A declared name must be the one the bytes are written in, or its family's.
        if (auto named = declaredEncoding(input)) {
            const auto canonical = canonicalEncoding(*named);
            const std::string_view family = std::string_view(wide->name).substr(0, 6);
            if (canonical != wide->name && canonical != family)
                throw XmlReadError("the document is in " + std::string(wide->name) +
                                   ", not in " + *named);
        }
    } else if (auto named = assumeUtf8 ? std::nullopt : declaredEncoding(bytes)) {
        const auto canonical = canonicalEncoding(*named);
        if (canonical.starts_with("UTF-16") || canonical.starts_with("UTF-32"))
            throw XmlReadError("the document is not in " + *named);
        if (canonical != "UTF-8") convert(bytes, *named);
    }
    std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    if (!isValidUtf8(text)) throw XmlReadError("the document is not valid UTF-8");
    text = text.substr(0, WellFormedScan(text).run());

    // As a fragment, so that text outside the root is kept and refused below.
    // References are resolved by the mapping, which refuses those a document type would define.
    unsigned flags = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_fragment;
    if (options.keepBlankText) flags |= pugi::parse_ws_pcdata;
    pugi::xml_document doc;
    auto result = doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
    if (!result)
        throw XmlReadError(std::string(result.description()) + " at offset " +
                           std::to_string(result.offset));
    int elements = 0;
    for (auto n = doc.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element) ++elements;
        if ((n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) &&
            !std::all_of(n.value(), n.value() + std::strlen(n.value()), isBlank))
            throw XmlReadError("text outside the root element");
    }
    if (elements != 1) throw XmlReadError("a document holds exactly one root element");
    return doc;
}

namespace xml_detail {

std::string_view localName(const char* name) {
    // Names are short: one pass finds both the end and the prefix's colon.
    const char* start = name;
    const char* p = name;
    for (; *p != '\0'; ++p)
        if (*p == ':' && start == name) start = p + 1;
    return {start, static_cast<std::size_t>(p - start)};
}

std::string trimmed(std::string_view s) {
    auto b = std::find_if_not(s.begin(), s.end(), isBlank);
    auto e = std::find_if_not(s.rbegin(), std::string_view::reverse_iterator(b), isBlank).base();
    return std::string(b, e);
}

namespace {
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isXmlChar(std::uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}
}  // namespace

std::string resolveReferences(std::string_view raw) {
    auto amp = raw.find('&');
    if (amp == std::string_view::npos) return std::string(raw);
    std::string out(raw.substr(0, amp));
    while (amp != std::string_view::npos) {
        auto semi = raw.find(';', amp);
        if (semi == std::string_view::npos) throw XmlReadError("unterminated reference");
        auto name = raw.substr(amp + 1, semi - amp - 1);
        if (name == "amp")
            out += '&';
        else if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "quot")
            out += '"';
        else if (name == "apos")
            out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            bool hex = name[1] == 'x';
            auto digits = name.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
                !isXmlChar(cp))
                throw XmlReadError("bad character reference &" + std::string(name) + ";");
            appendUtf8(out, cp);
        } else {
            throw XmlReadError("undeclared entity &" + std::string(name) + ";");
        }
        auto next = raw.find('&', semi + 1);
        out.append(
            raw.substr(semi + 1, (next == std::string_view::npos ? raw.size() : next) - semi - 1));
        amp = next;
    }
    return out;
}

std::string elementText(const pugi::xml_node& e, const XmlReadOptions& o) {
    auto first = e.first_child();
    auto piece = [](const pugi::xml_node& c) -> std::optional<std::string> {
        if (c.type() == pugi::node_pcdata) return resolveReferences(c.value());
        if (c.type() == pugi::node_cdata) return std::string(c.value());
        return std::nullopt;
    };
    // Most elements hold one plain text: nothing to join or resolve. Texts are short: one pass
    // finds both the end and any reference.
    if (first && !first.next_sibling() && first.type() == pugi::node_pcdata) {
        const char* v = first.value();
        const char* p = v;
        while (*p != '\0' && *p != '&') ++p;
        if (*p == '\0') {
            std::string_view text(v, static_cast<std::size_t>(p - v));
            return o.trimText ? trimmed(text) : std::string(text);
        }
    }
    std::string text;
    for (auto c = first; c; c = c.next_sibling())
        if (auto p = piece(c)) text += *p;
    return o.trimText ? trimmed(text) : text;
}

bool isNamespaceDeclaration(const pugi::xml_attribute& a) {
    std::string_view n(a.name());
    return n == "xmlns" || n.starts_with("xmlns:");
}

bool isNil(const pugi::xml_node& e) {
    for (auto a = e.first_attribute(); a; a = a.next_attribute()) {
        std::string_view n(a.name());
        auto colon = n.find(':');
        if (colon == std::string_view::npos || n.substr(colon + 1) != "nil") continue;
        std::string decl = "xmlns:" + std::string(n.substr(0, colon));
        for (auto scope = e; scope; scope = scope.parent()) {
            if (auto ns = scope.attribute(decl.c_str())) {
                if (ns.value() == kXsi && trimmed(a.value()) == "true") return true;
                break;
            }
        }
    }
    return false;
}

void requireNoLooseText(const pugi::xml_node& e, std::string_view member) {
    bool hasText = false;
    for (auto c = e.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) return;
        if ((c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) &&
            !std::all_of(c.value(), c.value() + std::strlen(c.value()), isBlank))
            hasText = true;
    }
    if (hasText)
        throw XmlReadError("\"" + std::string(member) +
                           "\" holds text where a record or a list is expected");
}

bool readFlag(const std::string& text, std::string_view member) {
    auto t = trimmed(text);
    if (t == "true" || t == "True" || t == "TRUE") return true;
    if (t == "false" || t == "False" || t == "FALSE" || t.empty() || t == "null") return false;
    throw XmlReadError("\"" + std::string(member) + "\" is not true or false: " + t);
}

}  // namespace xml_detail

}  // namespace mivora::support
