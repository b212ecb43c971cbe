#pragma once
// XML documents mapped onto described records: element and attribute names are member names
// (matched exactly, by local name), a list member's element wraps one child per entry, an
// element with xsi:nil="true" leaves its member absent, and a repeated member keeps the last.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/Records.hpp"

namespace mivora::support {

/// A document that is not well formed, or does not fit the record it is read into.
class XmlReadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct XmlReadOptions {
    /// Strip characters up to the blank (controls included) around every text.
    bool trimText = false;
    /// Skip elements and attributes that name no member, with all they hold.
    bool ignoreUnknown = false;
    /// Whitespace-only texts are kept (only meaningful without trimming).
    bool keepBlankText = false;
};

/// Parses a whole document, which Expat must judge well-formed XML 1.0 (namespaces not applied);
/// NULs after it are ignored. Its encoding comes from a byte-order mark or the declaration (UTF-8
/// when neither names one) unless `assumeUtf8`. No document type is processed: only the
/// predefined entities and character references resolve, a reference to any other entity is
/// refused, and no external entity is fetched; the version is 1.x. An element's first text, when
/// nothing comes before it, is the element's own value rather than a child
/// (pugi::parse_embed_pcdata: a node fewer for every text). Throws XmlReadError.
[[nodiscard]] pugi::xml_document parseXml(std::span<const std::uint8_t> bytes,
                                          const XmlReadOptions& options, bool assumeUtf8 = false);

namespace xml_detail {

std::string_view localName(const char* name);
/// The node's name when it is an element; empty for the texts and CDATA sections beside
/// elements, the only other nodes the tree keeps (a type test would be one more call a node).
inline const char* elementName(const pugi::xml_node& n) { return n.name(); }
/// The element's own text: its value, then its text and CDATA children, joined.
std::string elementText(const pugi::xml_node& e, const XmlReadOptions& o);
/// As elementText, written over `out` (a member's text read in place).
void readElementText(std::string& out, const pugi::xml_node& e, const XmlReadOptions& o);
/// Text with its predefined entities and character references resolved; any other reference
/// (a DTD's entity, say) is refused, since no document type is processed.
std::string resolveReferences(std::string_view raw);
bool isNil(const pugi::xml_node& e);
bool isNamespaceDeclaration(const pugi::xml_attribute& a);
/// Fails when a record's or list's element holds text but no child element.
void requireNoLooseText(const pugi::xml_node& e, std::string_view member);
bool readFlag(const std::string& text, std::string_view member);
std::string trimmed(std::string_view s);

template <class T>
void fillRecord(const pugi::xml_node& e, T& out, const XmlReadOptions& o);

/// Reads the element into `out` in place (records and lists are filled, not copied in).
template <class T>
void readInto(T& out, const pugi::xml_node& e, std::string_view member, const XmlReadOptions& o) {
    if constexpr (std::is_same_v<T, std::string>) {
        readElementText(out, e, o);
    } else if constexpr (std::is_same_v<T, bool>) {
        out = readFlag(elementText(e, o), member);
    } else if constexpr (detail::IsVector<T>::value) {
        requireNoLooseText(e, member);
        out.clear();
        std::size_t n = 0;
        for (auto child = e.first_child(); child; child = child.next_sibling())
            n += *elementName(child) != '\0';
        out.reserve(n);
        for (auto child = e.first_child(); child; child = child.next_sibling())
            if (*elementName(child) != '\0') readInto(out.emplace_back(), child, member, o);
    } else if constexpr (detail::IsMap<T>::value) {
        requireNoLooseText(e, member);
        out.clear();
        for (auto child = e.first_child(); child; child = child.next_sibling())
            if (child.type() == pugi::node_element)
                out[std::string(localName(child.name()))] = elementText(child, o);
    } else if constexpr (detail::Described<T>) {
        requireNoLooseText(e, member);
        fillRecord(e, out, o);  // `out` is a fresh record
    } else {
        static_assert(sizeof(T) == 0, "member type has no XML form");
    }
}

template <class M>
void assignElement(M& m, const pugi::xml_node& e, std::string_view member,
                   const XmlReadOptions& o) {
    if constexpr (detail::IsOptional<M>::value) {
        // Nearly every element has no attribute: told here, without the call.
        if (e.first_attribute() && isNil(e))
            m.reset();
        else
            readInto(m.emplace(), e, member, o);
    } else {
        readInto(m, e, member, o);
    }
}

template <class M>
struct Unwrapped {
    using type = M;
};
template <class V>
struct Unwrapped<std::optional<V>> {
    using type = V;
};

template <class M>
void assignAttribute(M& m, const pugi::xml_attribute& a, std::string_view member,
                     const XmlReadOptions& o) {
    using V = typename Unwrapped<M>::type;
    std::string value = resolveReferences(a.value());
    std::string text = o.trimText ? trimmed(value) : std::move(value);
    if constexpr (std::is_same_v<V, std::string>)
        m = std::move(text);
    else if constexpr (std::is_same_v<V, bool>)
        m = readFlag(text, member);
    else
        throw XmlReadError("attribute " + std::string(member) + " cannot hold a record or a list");
}

using detail::MemberIndex;
using detail::MemberNames;

/// Hands the member of index `index` (below the number of members) to `f`.
template <class T, class F>
void withMemberAt(T& out, std::size_t index, F&& f) {
    using Names = MemberNames<T>;
    boost::mp11::mp_with_index<Names::size>(index, [&](auto i) {
        constexpr auto d = boost::mp11::mp_at_c<typename Names::Members, decltype(i)::value>();
        f(out.*d.pointer, Names::names[i]);
    });
}

/// Hands the member named `name` to `f`; false when the record has none.
template <class T, class F>
bool withMember(T& out, std::string_view name, F&& f) {
    const std::size_t index = MemberIndex<T>::find(name);
    if (index == MemberNames<T>::size) return false;
    withMemberAt(out, index, std::forward<F>(f));
    return true;
}

template <class T>
void fillRecord(const pugi::xml_node& e, T& out, const XmlReadOptions& o) {
    for (auto a = e.first_attribute(); a; a = a.next_attribute()) {
        if (isNamespaceDeclaration(a)) continue;
        auto name = localName(a.name());
        if (name == "nil") continue;
        bool known = withMember(
            out, name, [&](auto& m, std::string_view member) { assignAttribute(m, a, member, o); });
        if (!known && !o.ignoreUnknown)
            throw XmlReadError("unknown attribute \"" + std::string(name) + "\"");
    }
    constexpr std::size_t kNone = MemberNames<T>::size;
    std::size_t next = 0;
    for (auto child = e.first_child(); child; child = child.next_sibling()) {
        const char* element = elementName(child);
        if (*element == '\0') continue;
        std::size_t index = MemberIndex<T>::findFrom(element, next);
        if (index == kNone) {
            // Out of order, prefixed or unknown.
            const auto name = localName(element);
            index = MemberIndex<T>::find(name);
            if (index == kNone) {
                if (!o.ignoreUnknown)
                    throw XmlReadError("unknown element \"" + std::string(name) + "\"");
                continue;
            }
        }
        next = index + 1;
        withMemberAt(out, index,
                     [&](auto& m, std::string_view member) { assignElement(m, child, member, o); });
    }
}

}  // namespace xml_detail

/// Reads the element's content into a new T (the element's own name is not looked at).
template <detail::Described T>
T readXml(const pugi::xml_node& element, const XmlReadOptions& options) {
    T out{};
    xml_detail::fillRecord(element, out, options);
    return out;
}

namespace xml_detail {
template <detail::Described T>
T readRoot(const pugi::xml_document& doc, const XmlReadOptions& options) {
    auto root = doc.document_element();
    requireNoLooseText(root, localName(root.name()));
    return readXml<T>(root, options);
}
}  // namespace xml_detail

/// Parses the document and reads its root element, whatever its name, into a new T.
template <detail::Described T>
T readXmlDocument(std::span<const std::uint8_t> bytes, const XmlReadOptions& options,
                  bool assumeUtf8 = false) {
    return xml_detail::readRoot<T>(parseXml(bytes, options, assumeUtf8), options);
}

}  // namespace mivora::support
