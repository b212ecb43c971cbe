#pragma once
// XML documents mapped onto described records: element and attribute names are member names
// (matched exactly, by local name), a list member's element wraps one child per entry, an
// element with xsi:nil="true" leaves its member absent, and a repeated member keeps the last.
#include <algorithm>
#include <array>
#include <bit>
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
#include "support/XmlWellFormed.hpp"

namespace mivora::support {

struct XmlReadOptions {
    /// Strip characters up to the blank (controls included) around every text.
    bool trimText = false;
    /// Skip elements and attributes that name no member, with all they hold.
    bool ignoreUnknown = false;
    /// Whitespace-only texts are kept (only meaningful without trimming).
    bool keepBlankText = false;
};

/// Parses a whole document, which must be well-formed XML 1.0; NULs after it are ignored. Its
/// encoding comes from a byte-order mark or the declaration (UTF-8 when neither names one) unless
/// `assumeUtf8`; no document type is processed and no external entity fetched. An element's
/// first text, when nothing comes before it, is the element's own value rather than a child
/// (pugi::parse_embed_pcdata: a node fewer for every text). Throws XmlReadError.
[[nodiscard]] pugi::xml_document parseXml(std::span<const std::uint8_t> bytes,
                                          const XmlReadOptions& options, bool assumeUtf8 = false);
/// As parseXml, the tree built in the bytes themselves where they need no conversion (a copy of
/// 100 KB spared): they are overwritten and must outlive the tree.
[[nodiscard]] pugi::xml_document parseXmlInPlace(std::span<std::uint8_t> bytes,
                                                 const XmlReadOptions& options,
                                                 bool assumeUtf8 = false);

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

/// The record's member names, in declaration order.
template <class T>
struct MemberNames {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    static constexpr std::size_t size = boost::mp11::mp_size<Members>::value;
    static constexpr std::array<std::string_view, size> names = [] {
        std::array<std::string_view, size> n{};
        std::size_t i = 0;
        boost::mp11::mp_for_each<Members>([&](auto d) { n[i++] = d.name; });
        return n;
    }();
};

/// A perfect hash of the record's member names, found at compile time: a name is looked up with
/// one probe and one compare, whatever the number of members.
template <class T>
struct MemberIndex {
    using Names = MemberNames<T>;
    static constexpr std::size_t kNone = 0xFF;
    static_assert(Names::size < kNone, "too many members for the name index");
    // A quarter full: a seed that places every name apart comes within a few tries.
    static constexpr std::size_t slots = std::bit_ceil(std::max<std::size_t>(4 * Names::size, 2));

    /// Cheap: the length and five characters; `full` mixes every character, for names that
    /// those do not tell apart.
    static constexpr std::uint32_t key(std::string_view s, bool full) {
        std::uint32_t h = 0;
        if (full) {
            h = 2166136261U;
            for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619U;
        } else if (!s.empty()) {
            const std::size_t n = s.size();
            h = static_cast<std::uint32_t>(n);
            for (std::size_t i : {std::size_t{0}, n / 4, n / 2, 3 * n / 4, n - 1})
                h = h * 131U + static_cast<unsigned char>(s[i]);
        }
        return h;
    }
    static constexpr std::uint32_t hash(std::string_view s, std::uint32_t seed, bool full) {
        const std::uint32_t h = key(s, full);
        return ((h ^ (h >> 15)) * seed) >> 16;
    }

    struct Table {
        std::uint32_t seed = 0;
        bool full = false;
        std::array<std::uint8_t, slots> slot{};
    };
    static constexpr Table table = [] {
        for (bool full : {false, true}) {
            // Two names of one key cannot be placed apart by any seed.
            bool sameKey = false;
            for (std::size_t i = 0; i < Names::size; ++i)
                for (std::size_t j = i + 1; j < Names::size; ++j)
                    sameKey = sameKey || key(Names::names[i], full) == key(Names::names[j], full);
            if (sameKey) continue;
            for (std::uint32_t seed = 0x9E3779B1U, tries = 0; tries < 256;
                 ++tries, seed += 0x6A09E668U) {
                Table t{.seed = seed | 1U, .full = full};
                t.slot.fill(static_cast<std::uint8_t>(kNone));
                bool clash = false;
                for (std::size_t i = 0; i < Names::size && !clash; ++i) {
                    auto& s = t.slot[hash(Names::names[i], t.seed, full) & (slots - 1)];
                    clash = s != kNone;
                    s = static_cast<std::uint8_t>(i);
                }
                if (!clash) return t;
            }
        }
        return Table{};  // refused below
    }();
    static_assert(table.seed != 0, "no perfect hash of the member names");

    /// The member's index in declaration order; `Names::size` when the record has none.
    static std::size_t find(std::string_view name) {
        const std::size_t i = table.slot[hash(name, table.seed, table.full) & (slots - 1)];
        if (i == kNone || Names::names[i].size() != name.size()) return Names::size;
        // Names are short: compared in place rather than through a library call.
        for (std::size_t k = 0; k < name.size(); ++k)
            if (Names::names[i][k] != name[k]) return Names::size;
        return i;
    }

    /// The index of the first member from `from` on whose name is the whole of `name` (a
    /// zero-terminated element name); `Names::size` when none of them. A record's elements
    /// mostly come in declaration order: looked for from the last one's successor, a name is
    /// found without measuring or hashing it.
    static std::size_t findFrom(const char* name, std::size_t from) {
        for (std::size_t i = from; i < Names::size; ++i) {
            const std::string_view n = Names::names[i];
            if (n[0] != name[0]) continue;
            // A shorter name stops the loop at its terminating zero.
            std::size_t k = 1;
            while (k < n.size() && n[k] == name[k]) ++k;
            if (k == n.size() && name[k] == '\0') return i;
        }
        return Names::size;
    }
};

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

/// As readXmlDocument, the document parsed in place: its bytes are overwritten.
template <detail::Described T>
T readXmlDocumentInPlace(std::span<std::uint8_t> bytes, const XmlReadOptions& options) {
    return xml_detail::readRoot<T>(parseXmlInPlace(bytes, options), options);
}

}  // namespace mivora::support
