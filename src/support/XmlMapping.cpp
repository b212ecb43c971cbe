#include "support/XmlMapping.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <utility>

#include "support/Encoding.hpp"
#include "support/XmlWellFormed.hpp"

namespace mivora::support {

namespace {

constexpr std::string_view kXsi = "http://www.w3.org/2001/XMLSchema-instance";

bool isBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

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

}  // namespace

namespace {

/// Checks the document and builds its tree: in `inPlace` (the same bytes as `bytes`, or null)
/// when the document needs no conversion to UTF-8, else in a copy.
pugi::xml_document parse(std::span<const std::uint8_t> bytes, std::uint8_t* inPlace,
                         const XmlReadOptions& options, bool assumeUtf8) {
    // Everything is turned into UTF-8 first, so that one scan checks every document.
    std::string converted;
    std::span<const std::uint8_t> input = bytes;
    auto convert = [&](std::span<const std::uint8_t> from, const std::string& encoding) {
        auto utf8 = toUtf8(from, encoding);
        if (!utf8) throw XmlReadError("the document is not valid " + encoding);
        converted = std::move(*utf8);
        inPlace = nullptr;  // the tree is built in a copy of the converted text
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
                throw XmlReadError("the document is in " + std::string(wide->name) + ", not in " +
                                   *named);
        }
    } else if (auto named = assumeUtf8 ? std::nullopt : declaredEncoding(bytes)) {
        const auto canonical = canonicalEncoding(*named);
        if (canonical.starts_with("UTF-16") || canonical.starts_with("UTF-32"))
            throw XmlReadError("the document is not in " + *named);
        if (canonical != "UTF-8") convert(bytes, *named);
    }
    std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    text = text.substr(0, checkWellFormed(text));

    // Judged well formed above: the tree parser only builds the tree, as a fragment so that it
    // judges nothing again. References are resolved by the mapping.
    unsigned flags = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_fragment |
                     pugi::parse_embed_pcdata;
    if (options.keepBlankText) flags |= pugi::parse_ws_pcdata;
    pugi::xml_document doc;
    auto result =
        inPlace ? doc.load_buffer_inplace(
                      inPlace + (reinterpret_cast<const std::uint8_t*>(text.data()) - bytes.data()),
                      text.size(), flags, pugi::encoding_utf8)
                : doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
    if (!result)
        throw XmlReadError(std::string(result.description()) + " at offset " +
                           std::to_string(result.offset));
    return doc;
}

}  // namespace

pugi::xml_document parseXml(std::span<const std::uint8_t> bytes, const XmlReadOptions& options,
                            bool assumeUtf8) {
    return parse(bytes, nullptr, options, assumeUtf8);
}

pugi::xml_document parseXmlInPlace(std::span<std::uint8_t> bytes, const XmlReadOptions& options,
                                   bool assumeUtf8) {
    return parse(bytes, bytes.data(), options, assumeUtf8);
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

namespace {
std::string_view trimmedView(std::string_view s) {
    auto b = std::find_if_not(s.begin(), s.end(), isBlank);
    auto e = std::find_if_not(s.rbegin(), std::string_view::reverse_iterator(b), isBlank).base();
    return {b, e};
}
}  // namespace

std::string trimmed(std::string_view s) { return std::string(trimmedView(s)); }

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

void readElementText(std::string& out, const pugi::xml_node& e, const XmlReadOptions& o) {
    // The first text is the element's value when nothing comes before it (embedded).
    const char* own = e.value();
    auto first = e.first_child();
    auto piece = [](const pugi::xml_node& c) -> std::optional<std::string> {
        if (c.type() == pugi::node_pcdata) return resolveReferences(c.value());
        if (c.type() == pugi::node_cdata) return std::string(c.value());
        return std::nullopt;
    };
    // Most elements hold one plain text, their value: nothing to join or resolve, the text is
    // copied once.
    if (!first) {
        // Texts are short: one pass finds the end, any reference and, when trimming, the last
        // character kept.
        const char* p = own;
        if (o.trimText)
            while (*p != '\0' && isBlank(*p)) ++p;
        const char* from = p;
        const char* to = p;
        for (; *p != '\0' && *p != '&'; ++p)
            if (!isBlank(*p)) to = p + 1;
        if (*p == '\0') {
            out.assign(from, o.trimText ? to : p);
            return;
        }
    }
    std::string text = resolveReferences(own);
    for (auto c = first; c; c = c.next_sibling())
        if (auto p = piece(c)) text += *p;
    out.assign(o.trimText ? trimmedView(text) : std::string_view(text));
}

std::string elementText(const pugi::xml_node& e, const XmlReadOptions& o) {
    std::string text;
    readElementText(text, e, o);
    return text;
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
    auto blank = [](const char* text) {
        return std::all_of(text, text + std::strlen(text), isBlank);
    };
    bool hasText = !blank(e.value());  // an embedded first text
    for (auto c = e.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) return;
        if ((c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) && !blank(c.value()))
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
