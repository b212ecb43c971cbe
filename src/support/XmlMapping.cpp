#include "support/XmlMapping.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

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

bool looksWide(std::span<const std::uint8_t> b) {
    return (b.size() >= 2 && ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0xFF && b[1] == 0xFE))) ||
           (b.size() >= 4 && (b[0] == 0 || b[1] == 0));
}

}  // namespace

pugi::xml_document parseXml(std::span<const std::uint8_t> bytes, const XmlReadOptions& options,
                            bool assumeUtf8) {
    std::string converted;
    std::span<const std::uint8_t> input = bytes;
    pugi::xml_encoding encoding = pugi::encoding_utf8;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        input = bytes.subspan(3);
    } else if (!assumeUtf8 && looksWide(bytes)) {
        encoding = pugi::encoding_auto;
    } else if (auto named = assumeUtf8 ? std::nullopt : declaredEncoding(bytes);
               named && lower(*named) != "utf-8" && lower(*named) != "utf8") {
        auto utf8 = toUtf8(bytes, *named);
        if (!utf8) throw XmlReadError("the document is not valid " + *named);
        converted = std::move(*utf8);
        input =
            std::span(reinterpret_cast<const std::uint8_t*>(converted.data()), converted.size());
    }
    if (encoding == pugi::encoding_utf8 &&
        !isValidUtf8(std::string_view(reinterpret_cast<const char*>(input.data()), input.size())))
        throw XmlReadError("the document is not valid UTF-8");

    // As a fragment, so that text outside the root is kept and refused below.
    // References are resolved by the mapping, which refuses those a document type would define.
    unsigned flags = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_fragment;
    if (options.keepBlankText) flags |= pugi::parse_ws_pcdata;
    pugi::xml_document doc;
    auto result = doc.load_buffer(input.data(), input.size(), flags, encoding);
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
    std::string_view n(name);
    auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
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
    // Most elements hold one plain text: nothing to join or resolve.
    if (first && !first.next_sibling() && first.type() == pugi::node_pcdata &&
        !std::strchr(first.value(), '&')) {
        std::string_view v(first.value());
        return o.trimText ? trimmed(v) : std::string(v);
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
