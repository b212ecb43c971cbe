#pragma once
// A card document as a conforming parser reads it, to judge the XML reader by (its tests and its
// fuzz target): Expat on the bytes as the reader takes them, with the rule of XML 1.0 that Expat
// leaves out for 8-bit encodings (a byte-order mark names the encoding, and a declaration must
// agree with it), the reader's rule on the version, and the encodings the reader reads that Expat
// does not know decoded by the reader's own tables. Expat reads its own encodings (UTF-8, UTF-16
// and its two byte orders, ISO-8859-1, US-ASCII), all of which the reader reads too.
#include <expat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/Encoding.hpp"
#include "support/XmlMapping.hpp"

namespace testing_support {

/// One element as the card reader maps it: its name, its attributes with their values as the
/// parser gives them, its child elements, and, when it has none, its text trimmed of the
/// characters up to the blank.
struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;
    std::vector<XmlElement> children;
    bool operator==(const XmlElement&) const = default;
};

/// What Expat made of a document.
struct ExpatReading {
    /// Empty when the document is well formed.
    std::string fault;
    /// A document type: the reader then refuses more (any entity but the predefined ones, wherever
    /// it is referenced), so only its refusals are comparable.
    bool documentType = false;
    XmlElement root;
    [[nodiscard]] bool wellFormed() const { return fault.empty(); }
};

namespace expat_oracle {

/// The encoding family the first bytes tell (XML 1.0 Appendix F): a byte-order mark, or how "<"
/// is written. An 8-bit document without a mark has an empty name.
struct Family {
    std::string_view name;
    std::size_t bom = 0;
    std::size_t unit = 1;
};

inline Family familyOf(std::string_view doc) {
    struct Mark {
        std::string_view bytes;
        Family family;
    };
    using namespace std::string_view_literals;
    static const std::array<Mark, 9> marks{{
        {"\xEF\xBB\xBF"sv, {"UTF-8", 3, 1}},
        {"\0\0\xFE\xFF"sv, {"UTF-32BE", 4, 4}},
        {"\xFF\xFE\0\0"sv, {"UTF-32LE", 4, 4}},
        {"\xFE\xFF"sv, {"UTF-16BE", 2, 2}},
        {"\xFF\xFE"sv, {"UTF-16LE", 2, 2}},
        {"\0\0\0<"sv, {"UTF-32BE", 0, 4}},
        {"<\0\0\0"sv, {"UTF-32LE", 0, 4}},
        {"\0<"sv, {"UTF-16BE", 0, 2}},
        {"<\0"sv, {"UTF-16LE", 0, 2}},
    }};
    // The reader looks at four bytes for a wide document.
    for (const auto& [bytes, family] : marks)
        if (doc.starts_with(bytes) && (family.unit == 1 || doc.size() >= 4)) return family;
    return {};
}

/// The document as the reader takes it: without the NULs the library leaves after it, whole
/// code units and a part of one.
inline std::string withoutTrailingNuls(std::string doc, const Family& family) {
    const auto unit = family.unit;
    if (doc.size() % unit != 0 &&
        doc.find_first_not_of('\0', doc.size() - doc.size() % unit) == std::string::npos)
        doc.resize(doc.size() - doc.size() % unit);
    while (doc.size() >= unit &&
           doc.find_first_not_of('\0', doc.size() - unit) == std::string::npos)
        doc.resize(doc.size() - unit);
    return doc;
}

/// The ASCII characters that start a document of the family, up to the first ">", as text.
inline std::string asciiStart(std::string_view doc, const Family& family) {
    std::string out;
    const bool bigEndian = family.name.ends_with("BE");
    for (std::size_t at = family.bom; at + family.unit <= doc.size() && !out.ends_with('>');
         at += family.unit) {
        const auto unit = doc.substr(at, family.unit);
        const char c = bigEndian ? unit.back() : unit.front();
        const auto rest = bigEndian ? unit.substr(0, unit.size() - 1) : unit.substr(1);
        if (static_cast<unsigned char>(c) >= 0x80 ||
            rest.find_first_not_of('\0') != std::string_view::npos)
            break;
        out += c;
    }
    return out;
}

/// The encoding a declaration ("<?xml" and a blank) at the start of `text` names, and where.
inline std::optional<std::pair<std::string, std::size_t>> declaredEncoding(std::string_view text) {
    if (!text.starts_with("<?xml") || text.size() < 6 ||
        std::string_view(" \t\r\n").find(text[5]) == std::string_view::npos)
        return std::nullopt;
    const auto decl = text.substr(0, text.find("?>"));
    const auto at = decl.find("encoding");
    if (at == std::string_view::npos) return std::nullopt;
    const auto q = decl.find_first_of("\"'", at);
    if (q == std::string_view::npos) return std::nullopt;
    const auto close = decl.find(decl[q], q + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(decl.substr(q + 1, close - q - 1)), q + 1};
}

/// `text` written in the family's code units.
inline std::string widened(std::string_view text, const Family& family) {
    std::string out;
    const bool bigEndian = family.name.ends_with("BE");
    for (char c : text) {
        std::string unit(family.unit, '\0');
        unit[bigEndian ? family.unit - 1 : 0] = c;
        out += unit;
    }
    return out;
}

inline bool isExpatEncoding(std::string_view canonical) {
    return std::ranges::any_of(
        std::array<std::string_view, 6>{"UTF-8", "UTF-16", "UTF-16BE", "UTF-16LE", "ISO-8859-1",
                                        "US-ASCII"},
        [&](std::string_view known) { return known == canonical; });
}

inline std::string trimmed(std::string_view s) {
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    const auto from = std::find_if_not(s.begin(), s.end(), blank);
    const auto to = std::find_if_not(s.rbegin(), std::string_view::reverse_iterator(from), blank);
    return {from, to.base()};
}

/// Builds the tree from Expat's events, and applies the version rule.
struct TreeBuilder {
    XML_Parser parser;
    ExpatReading& reading;
    std::vector<XmlElement*> open;

    static TreeBuilder& of(void* data) { return *static_cast<TreeBuilder*>(data); }

    void install() {
        XML_SetUserData(parser, this);
        XML_SetXmlDeclHandler(
            parser, [](void* data, const XML_Char* version, const XML_Char*, int) {
                const std::string_view v = version != nullptr ? version : "";
                if (v.size() < 3 || !v.starts_with("1.") ||
                    v.find_first_not_of("0123456789", 2) != std::string_view::npos) {
                    of(data).reading.fault = "version " + std::string(v) + " is not 1.x";
                    XML_StopParser(of(data).parser, XML_FALSE);
                }
            });
        XML_SetStartDoctypeDeclHandler(
            parser, [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
                of(data).reading.documentType = true;
            });
        XML_SetElementHandler(
            parser,
            [](void* data, const XML_Char* name, const XML_Char** attributes) {
                auto& me = of(data);
                XmlElement* element = &me.reading.root;
                if (!me.open.empty()) element = &me.open.back()->children.emplace_back();
                element->name = name;
                const int specified = XML_GetSpecifiedAttributeCount(me.parser);
                for (int i = 0; i < specified; i += 2)
                    element->attributes.emplace_back(attributes[i], attributes[i + 1]);
                me.open.push_back(element);
            },
            [](void* data, const XML_Char*) {
                auto& me = of(data);
                auto& element = *me.open.back();
                element.text = element.children.empty() ? trimmed(element.text) : std::string();
                me.open.pop_back();
            });
        XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int length) {
            auto& me = of(data);
            if (!me.open.empty()) me.open.back()->text.append(s, static_cast<std::size_t>(length));
        });
    }
};

}  // namespace expat_oracle

/// Expat's reading of a document.
inline ExpatReading readWithExpat(const std::string& input) {
    using namespace expat_oracle;
    namespace support = mivora::support;
    ExpatReading reading;
    const auto family = familyOf(input);
    auto doc = withoutTrailingNuls(input, family);
    std::optional<std::string> protocol;
    const auto declared = declaredEncoding(asciiStart(doc, family));
    const auto canonical =
        declared ? std::optional(support::canonicalEncoding(declared->first)) : std::nullopt;
    auto decode = [&](std::string_view encoding) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(doc.data());
        auto utf8 = support::toUtf8(std::span(bytes, doc.size()), std::string(encoding));
        if (!utf8) reading.fault = "not valid " + std::string(encoding);
        doc = utf8.value_or("");
        protocol = "UTF-8";
    };
    if (family.name == "UTF-8" && canonical && *canonical != "UTF-8") {
        // Expat would go on in the declared encoding after the mark (XML 1.0 4.3.3 and F.1).
        reading.fault = "a byte-order mark of UTF-8 and a declaration of " + declared->first;
    } else if (family.unit == 4) {
        // No UTF-32 in Expat: the reader's decoding, the declaration held to the family as Expat
        // holds a UTF-16 document's.
        if (canonical && *canonical != family.name && *canonical != "UTF-32")
            reading.fault =
                "a declaration of " + declared->first + " in " + std::string(family.name);
        else
            decode(family.name);
    } else if (canonical && isExpatEncoding(*canonical)) {
        // Named as Expat names it, Expat holds the declaration to the bytes itself.
        doc.replace(family.bom + declared->second * family.unit,
                    declared->first.size() * family.unit, widened(*canonical, family));
    } else if (canonical && family.unit == 1) {
        decode(declared->first);
    }
    if (!reading.wellFormed()) return reading;

    XML_Parser parser = XML_ParserCreate(protocol ? protocol->c_str() : nullptr);
    TreeBuilder builder{parser, reading, {}};
    builder.install();
    if (XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK &&
        reading.wellFormed())
        reading.fault = XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    return reading;
}

/// The reader's tree of an element in the same form.
inline XmlElement treeOf(const pugi::xml_node& element) {
    namespace xml = mivora::support::xml_detail;
    XmlElement out{element.name(), {}, {}, {}};
    for (auto a = element.first_attribute(); a; a = a.next_attribute())
        out.attributes.emplace_back(a.name(), xml::resolveReferences(a.value()));
    for (auto child = element.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element) out.children.push_back(treeOf(child));
    if (out.children.empty()) out.text = xml::elementText(element, {.trimText = true});
    return out;
}

}  // namespace testing_support
