#include "support/XmlMapping.hpp"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "support/Encoding.hpp"

namespace mivora::support {

namespace {

constexpr std::string_view kXsi = "http://www.w3.org/2001/XMLSchema-instance";

bool isBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/// The encoding the XML declaration at the start of the bytes names, if any: "<?xml" and a
/// blank, then pseudo-attributes up to "?>". Nothing when there is no declaration or it cannot
/// be read, which Expat then refuses.
std::optional<std::string> declaredEncoding(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    constexpr std::string_view kStart = "<?xml";
    if (!text.starts_with(kStart) || text.size() == kStart.size() ||
        !isXmlSpace(text[kStart.size()]))
        return std::nullopt;
    const auto end = text.find("?>", kStart.size());
    if (end == std::string_view::npos) return std::nullopt;
    auto rest = text.substr(kStart.size(), end - kStart.size());
    auto skipSpaces = [&] {
        while (!rest.empty() && isXmlSpace(rest.front())) rest.remove_prefix(1);
    };
    for (;;) {
        skipSpaces();
        const auto nameEnd = std::min(rest.find('='), rest.find_first_of(" \t\r\n"));
        if (rest.empty() || nameEnd == std::string_view::npos) return std::nullopt;
        const auto name = rest.substr(0, nameEnd);
        rest.remove_prefix(nameEnd);
        skipSpaces();
        if (rest.empty() || rest.front() != '=') return std::nullopt;
        rest.remove_prefix(1);
        skipSpaces();
        if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return std::nullopt;
        const auto close = rest.find(rest.front(), 1);
        if (close == std::string_view::npos) return std::nullopt;
        if (name == "encoding") return std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
    }
}

/// The encoding that a byte-order mark, or the way "<" is written in the first four bytes, tells
/// (XML 1.0 Appendix F): its iconv name, the length of its mark and the size of one code unit.
struct DetectedEncoding {
    std::string_view name;
    std::size_t bom;
    std::size_t unit;
};

std::optional<DetectedEncoding> detectedEncoding(std::span<const std::uint8_t> b) {
    if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        return DetectedEncoding{"UTF-8", 3, 1};
    if (b.size() < 4) return std::nullopt;
    auto is = [&](int b0, int b1, int b2, int b3) {
        return (b0 < 0 || b[0] == b0) && (b1 < 0 || b[1] == b1) && (b2 < 0 || b[2] == b2) &&
               (b3 < 0 || b[3] == b3);
    };
    if (is(0, 0, 0xFE, 0xFF)) return DetectedEncoding{"UTF-32BE", 4, 4};
    if (is(0xFF, 0xFE, 0, 0)) return DetectedEncoding{"UTF-32LE", 4, 4};
    if (is(0xFE, 0xFF, -1, -1)) return DetectedEncoding{"UTF-16BE", 2, 2};
    if (is(0xFF, 0xFE, -1, -1)) return DetectedEncoding{"UTF-16LE", 2, 2};
    if (is(0, 0, 0, '<')) return DetectedEncoding{"UTF-32BE", 0, 4};
    if (is('<', 0, 0, 0)) return DetectedEncoding{"UTF-32LE", 0, 4};
    if (is(0, '<', -1, -1)) return DetectedEncoding{"UTF-16BE", 0, 2};
    if (is('<', 0, -1, -1)) return DetectedEncoding{"UTF-16LE", 0, 2};
    return std::nullopt;
}

bool startsWithBom(std::string_view utf8) { return utf8.starts_with("\xEF\xBB\xBF"); }

}  // namespace

namespace {

bool isPredefinedEntity(std::string_view name) {
    return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
}

std::string entityFault(std::string_view name) {
    return "reference to the entity &" + std::string(name) +
           "; (no document type is processed: only the predefined entities resolve)";
}

/// Expat's judgement of a whole document in UTF-8, with the reader's rules: the version is
/// 1.x, and no document type is processed, so an entity other than the predefined ones is
/// refused wherever it is referenced (Expat would expand one the document declares, or skip one
/// it cannot see) and no external entity is read.
class WellFormedness {
  public:
    explicit WellFormedness(std::string_view utf8)
        : text_(utf8), parser_(XML_ParserCreate("UTF-8")) {
        if (parser_ == nullptr) throw std::bad_alloc();
        XML_SetUserData(parser_, this);
        XML_SetXmlDeclHandler(parser_, &WellFormedness::declaration);
        XML_SetStartDoctypeDeclHandler(parser_, &WellFormedness::documentType);
        XML_SetCommentHandler(parser_,
                              [](void* data, const XML_Char*) { self(data).split_ = true; });
        XML_SetProcessingInstructionHandler(
            parser_,
            [](void* data, const XML_Char*, const XML_Char*) { self(data).split_ = true; });
        XML_SetStartCdataSectionHandler(parser_, [](void* data) { self(data).split_ = true; });
        // An entity value can still be expanded in an attribute value before it is refused.
        XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser_, kMaxAmplification);
        XML_SetBillionLaughsAttackProtectionActivationThreshold(parser_, kAmplificationThreshold);
    }
    WellFormedness(const WellFormedness&) = delete;
    WellFormedness& operator=(const WellFormedness&) = delete;
    ~WellFormedness() { XML_ParserFree(parser_); }

    /// Throws XmlReadError naming the fault and where it is.
    void check() {
        if (text_.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            throw XmlReadError("the document is too large");
        if (XML_Parse(parser_, text_.data(), static_cast<int>(text_.size()), XML_TRUE) ==
            XML_STATUS_OK)
            return;
        const std::string what =
            fault_.empty() ? XML_ErrorString(XML_GetErrorCode(parser_)) : fault_;
        throw XmlReadError(what + " at line " + std::to_string(XML_GetCurrentLineNumber(parser_)) +
                           ", column " + std::to_string(XML_GetCurrentColumnNumber(parser_) + 1));
    }

    /// Whether a comment, a processing instruction or a CDATA section may split a text.
    [[nodiscard]] bool textIsSplit() const { return split_; }

  private:
    static constexpr float kMaxAmplification = 100.0F;
    static constexpr unsigned long long kAmplificationThreshold = 1ULL << 20;

    static WellFormedness& self(void* data) { return *static_cast<WellFormedness*>(data); }

    void stop(std::string fault) {
        if (fault_.empty()) fault_ = std::move(fault);
        XML_StopParser(parser_, XML_FALSE);
    }

    static void XMLCALL declaration(void* data, const XML_Char* version, const XML_Char*, int) {
        const std::string_view v = version != nullptr ? version : "";
        if (v.size() < 3 || !v.starts_with("1.") ||
            v.find_first_not_of("0123456789", 2) != std::string_view::npos)
            self(data).stop("XML version \"" + std::string(v) + "\" is not 1.x");
    }

    /// A document type may declare entities: from here on, references in content are reported
    /// rather than expanded, and start tags and attribute defaults are looked at for references.
    static void XMLCALL documentType(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                     int) {
        auto* parser = self(data).parser_;
        XML_SetDefaultHandler(parser, &WellFormedness::markup);
        XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
        XML_SetStartElementHandler(parser, &WellFormedness::startTag);
        XML_SetAttlistDeclHandler(parser, &WellFormedness::attributeDefault);
    }

    /// With a character-data handler set, only markup and references to entities other than the
    /// predefined ones come here, those Expat skips (an external subset may declare them) too.
    static void XMLCALL markup(void* data, const XML_Char* s, int length) {
        if (length > 2 && s[0] == '&' && s[1] != '#')
            self(data).stop(
                entityFault(std::string_view(s + 1, static_cast<std::size_t>(length) - 2)));
    }

    /// Attribute values, given and default, come expanded: their references are read from the
    /// tag or the default's literal as written.
    static void XMLCALL startTag(void* data, const XML_Char*, const XML_Char**) {
        auto& me = self(data);
        const auto at = XML_GetCurrentByteIndex(me.parser_);
        const auto count = XML_GetCurrentByteCount(me.parser_);
        if (at >= 0 && count > 0)
            me.refuseEntitiesIn(
                me.text_.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(count)));
    }
    /// Here Expat points at the default's literal, without its length.
    static void XMLCALL attributeDefault(void* data, const XML_Char*, const XML_Char*,
                                         const XML_Char*, const XML_Char* value, int) {
        auto& me = self(data);
        const auto at = XML_GetCurrentByteIndex(me.parser_);
        if (value == nullptr || at < 0) return;
        const auto literal = me.text_.substr(static_cast<std::size_t>(at));
        if (!literal.empty()) me.refuseEntitiesIn(literal.substr(0, literal.find(literal[0], 1)));
    }

    void refuseEntitiesIn(std::string_view raw) {
        for (auto amp = raw.find('&'); amp != std::string_view::npos;
             amp = raw.find('&', amp + 1)) {
            const auto semi = raw.find(';', amp);
            if (semi == std::string_view::npos) return;  // Expat has read the text: never here
            const auto name = raw.substr(amp + 1, semi - amp - 1);
            if (!name.starts_with('#') && !isPredefinedEntity(name)) {
                stop(entityFault(name));
                return;
            }
        }
    }

    std::string_view text_;
    XML_Parser parser_;
    std::string fault_;
    bool split_ = false;
};

}  // namespace

pugi::xml_document parseXml(std::span<const std::uint8_t> bytes, const XmlReadOptions& options,
                            bool assumeUtf8) {
    // Everything is turned into UTF-8 first, a byte-order mark included, so that Expat judges
    // every document alike: it takes one mark, and a second is a character before the document.
    std::string converted;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto convert = [&](std::span<const std::uint8_t> from, std::string_view encoding) {
        auto utf8 = toUtf8(from, std::string(encoding));
        if (!utf8) throw XmlReadError("the document is not valid " + std::string(encoding));
        converted = std::move(*utf8);
        text = converted;
    };
    auto named = [&text] {
        const auto body = startsWithBom(text) ? text.substr(3) : text;
        return declaredEncoding(
            std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    };
    if (auto found = assumeUtf8 ? std::nullopt : detectedEncoding(bytes)) {
        if (found->unit > 1) {
            // Trailing NULs need not end on a whole code unit.
            auto units = bytes;
            const auto whole = units.size() - units.size() % found->unit;
            if (std::all_of(units.begin() + static_cast<std::ptrdiff_t>(whole), units.end(),
                            [](std::uint8_t b) { return b == 0; }))
                units = units.first(whole);
            convert(units, found->name);
        }
        // The mark or the width of "<" tells the family; a declaration may name the family
        // ("UTF-16") or the very encoding, by any of its names, and nothing else (XML 1.0 4.3.3).
        if (auto declared = named()) {
            const auto canonical = canonicalEncoding(*declared);
            const std::string detected(found->name);
            if (canonical != detected && canonical != detected.substr(0, 6))
                throw XmlReadError(
                    found->bom > 0
                        ? "the byte-order mark says " + detected + ", the declaration " + *declared
                        : "the document is in " + detected + ", not in " + *declared);
        }
    } else if (auto declared = assumeUtf8 ? std::nullopt : named()) {
        const auto canonical = canonicalEncoding(*declared);
        if (canonical.starts_with("UTF-16") || canonical.starts_with("UTF-32"))
            throw XmlReadError("the document is not in " + *declared);
        if (canonical != "UTF-8") convert(bytes, *declared);
    }
    // The library leaves NULs after the document; Expat refuses any other.
    text = text.substr(0, text.find_last_not_of('\0') + 1);
    WellFormedness check(text);
    check.check();
    if (startsWithBom(text)) text.remove_prefix(3);

    // Judged well formed above: the tree parser only builds the tree, as a fragment so that it
    // judges nothing again. References are resolved by the mapping.
    unsigned flags = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_fragment |
                     pugi::parse_embed_pcdata;
    // Blanks between two pieces of one text are text; elsewhere they are dropped, which spares a
    // node for every line of an indented document.
    if (options.keepBlankText || check.textIsSplit()) flags |= pugi::parse_ws_pcdata;
    pugi::xml_document doc;
    auto result = doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
    if (!result)
        throw XmlReadError(std::string(result.description()) + " at offset " +
                           std::to_string(result.offset));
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
