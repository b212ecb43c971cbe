#pragma once
// Records toolkit: a record is a plain struct described once with MIVORA_RECORD; JSON (in
// declaration order), lenient reading and the debug text form are generic code here.
//
//   struct CpsIdCard { std::optional<std::string> typeCarte; ... };
//   MIVORA_RECORD(CpsIdCard, "CpsCardInfo.CpsIdCard", typeCarte, ...)
//
// Enumerations are described with BOOST_DESCRIBE_ENUM and travel as their names.
// A record whose absent members are left out of JSON declares
//   static constexpr bool jsonOmitAbsent = true;
// A type with its own JSON or text form specialises mivora::support::RecordCodec<T>.
// A record whose readers derive values (fall-backs) defines `T presented() const`: JSON and the
// text form are written from that view. Such a record may also define
// `template <class D> decltype(auto) shown(D) const`, a member as its readers see it (D a member
// descriptor), and build `presented()` with shownCopy: JSON is then written without a copy.

#include <algorithm>
#include <array>
#include <bit>
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/Base64.hpp"
#include "support/JsonParse.hpp"
#include "support/SecretText.hpp"

namespace mivora::support {

/// Bytes travel as Base64 in JSON and print as signed decimals in the text form.
using Bytes = std::vector<std::uint8_t>;

/// A JSON body that cannot be read as the asked type.
class JsonReadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Customisation point: specialise with static `toJson(const T&)`, `fromJson(const json::value&)`
/// and/or `toText(const T&)`; `enabled` must be true.
template <class T>
struct RecordCodec {
    static constexpr bool enabled = false;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept Described = boost::describe::has_describe_members<T>::value && std::is_class_v<T>;
template <class T>
concept DescribedEnum = boost::describe::has_describe_enumerators<T>::value;
template <class T>
concept HasCodecJson = RecordCodec<T>::enabled && requires(const T& t) {
    { RecordCodec<T>::toJson(t) } -> std::convertible_to<boost::json::value>;
};
template <class T>
concept HasCodecRead = RecordCodec<T>::enabled && requires(const boost::json::value& v) {
    { RecordCodec<T>::fromJson(v) } -> std::convertible_to<T>;
};
template <class T>
concept HasCodecText = RecordCodec<T>::enabled && requires(const T& t) {
    { RecordCodec<T>::toText(t) } -> std::convertible_to<std::string>;
};
template <class T>
concept OmitsAbsent = requires {
    T::jsonOmitAbsent;
}
&&T::jsonOmitAbsent;
template <class T>
concept Presented = requires(const T& t) {
    { t.presented() } -> std::same_as<T>;
};
template <class T>
using FirstMember =
    boost::mp11::mp_front<boost::describe::describe_members<T, boost::describe::mod_public>>;
template <class T>
concept ShowsMembers = requires(const T& t) {
    t.shown(FirstMember<T>{});
};

/// A member as the record's readers see it.
template <class T, class D>
decltype(auto) shownMember(const T& rec, D d) {
    if constexpr (ShowsMembers<T>)
        return rec.shown(d);
    else
        return (rec.*d.pointer);
}
}  // namespace detail

/// The record as its readers see it, member by member from its `shown`.
template <class T>
requires detail::ShowsMembers<T> T shownCopy(const T& rec) {
    T v{};
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto d) { v.*d.pointer = rec.shown(d); });
    return v;
}

/// Member-wise equality over the described members, for records that define their own `==`.
template <detail::Described T>
bool membersEqual(const T& a, const T& b) {
    bool equal = true;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto d) { equal = equal && a.*d.pointer == b.*d.pointer; });
    return equal;
}

/// Name of an enumerator; empty when the value is not one of the described names.
template <detail::DescribedEnum E>
std::string_view enumName(E e) {
    std::string_view r;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
        if (r.empty() && d.value == e) r = d.name;
    });
    return r;
}

/// Case-sensitive lookup of an enumerator by name.
template <detail::DescribedEnum E>
std::optional<E> enumFromName(std::string_view name) {
    std::optional<E> r;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
        if (!r && name == d.name) r = d.value;
    });
    return r;
}

// ---------------------------------------------------------------------------------------------
// JSON writing

template <class T>
boost::json::value toJson(const T& v);

namespace detail {
template <class T>
void writeMembers(boost::json::object& o, const T& rec) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto d) {
        const auto& m = rec.*d.pointer;
        using M = std::remove_cvref_t<decltype(m)>;
        // The branches differ by type; the check compares one instantiation's bodies.
        if constexpr (IsOptional<M>::value) {  // NOLINT(bugprone-branch-clone)
            if (!m) {
                if constexpr (!OmitsAbsent<T>) o.emplace(d.name, nullptr);
                return;
            }
        } else if constexpr (IsSharedPtr<M>::value) {
            if (!m) {
                if constexpr (!OmitsAbsent<T>) o.emplace(d.name, nullptr);
                return;
            }
        }
        o.emplace(d.name, toJson(m));
    });
}
}  // namespace detail

template <class T>
boost::json::value toJson(const T& v) {
    using namespace detail;
    if constexpr (HasCodecJson<T>) {
        return RecordCodec<T>::toJson(v);
    } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
        if (!v) return nullptr;
        return toJson(*v);
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return boost::json::string(base64Encode(v));
    } else if constexpr (std::is_same_v<T, bool>) {
        return boost::json::value(v);
    } else if constexpr (std::is_enum_v<T>) {
        return boost::json::string(enumName(v));
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_signed_v<T>)
            return boost::json::value(static_cast<std::int64_t>(v));
        else
            return boost::json::value(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        return boost::json::value(static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return boost::json::string(std::string_view(v));
    } else if constexpr (IsVector<T>::value) {
        boost::json::array a;
        a.reserve(v.size());
        for (const auto& e : v) a.push_back(toJson(e));
        return a;
    } else if constexpr (IsMap<T>::value) {
        boost::json::object o;
        for (const auto& [k, e] : v) o.emplace(k, toJson(e));
        return o;
    } else if constexpr (Described<T>) {
        boost::json::object o;
        if constexpr (Presented<T>)
            writeMembers(o, v.presented());
        else
            writeMembers(o, v);
        return o;
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

namespace detail {
/// Whether a character is written escaped in a JSON string.
inline bool escapedInJson(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
}

/// The length of the text's start that needs no escape: no control character, '"' or '\\'.
inline std::size_t plainJsonRun(std::string_view s) {
    return static_cast<std::size_t>(std::find_if(s.begin(), s.end(), escapedInJson) - s.begin());
}

/// A JSON string as boost::json::serialize writes it, after `prefix` (a member's key).
inline void appendJsonString(std::string& out, std::string_view s, std::string_view prefix = {}) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t plain = plainJsonRun(s);
    if (plain == s.size()) {
        // Nearly every text: nothing to escape, written with its key in one step.
        const std::size_t at = out.size();
        out.resize(at + prefix.size() + s.size() + 2);
        char* p = out.data() + at;
        if (!prefix.empty()) std::memcpy(p, prefix.data(), prefix.size());
        p += prefix.size();
        p[0] = '"';
        if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
        p[s.size() + 1] = '"';
        return;
    }
    out += prefix;
    out += '"';
    plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s.data() + plain, s.size() - plain);
    out += '"';
}

template <class T>
void writeJson(std::string& out, const T& v);

/// `,"name":` for a member name of N characters, and `,"name":null`; without its comma for the
/// first member.
template <std::size_t N>
struct MemberKey {
    constexpr explicit MemberKey(std::string_view name) {
        chars[0] = ',';
        chars[1] = '"';
        for (std::size_t i = 0; i < N; ++i) chars[i + 2] = name[i];
        chars[N + 2] = '"';
        chars[N + 3] = ':';
        for (std::size_t i = 0; i < 4; ++i) chars[N + 4 + i] = "null"[i];
    }
    [[nodiscard]] constexpr std::string_view text(bool first, bool null = false) const {
        const std::size_t size = N + 4 + (null ? 4 : 0);
        return first ? std::string_view(chars.data() + 1, size - 1)
                     : std::string_view(chars.data(), size);
    }
    std::array<char, N + 8> chars{};
};

template <class T>
void writeJsonMembers(std::string& out, const T& rec) {
    bool first = true;
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto d) {
        const auto& m = shownMember(rec, d);
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (IsOptional<M>::value || IsSharedPtr<M>::value) {
            if (!m && OmitsAbsent<T>) return;
        }
        // A member's name is an identifier: nothing to escape. Its key, comma included, is made at
        // compile time and appended at once.
        static constexpr std::string_view name = decltype(d)::name;
        static constexpr auto key = MemberKey<name.size()>(name);
        if constexpr (IsOptional<M>::value || IsSharedPtr<M>::value) {
            if (!m) {  // the key and its null in one step
                out.append(key.text(first, true));
                first = false;
                return;
            }
        }
        const auto keyText = key.text(first);
        first = false;
        if constexpr (std::is_same_v<M, std::optional<std::string>>) {
            // Most members are texts: the key and a present text are written in one step.
            if (m) {
                appendJsonString(out, *m, keyText);
                return;
            }
        }
        out.append(keyText);
        writeJson(out, m);
    });
}

// Writes straight to text what toJson would build, without the intermediate tree.
template <class T>
void writeJson(std::string& out, const T& v) {
    if constexpr (HasCodecJson<T>) {
        out += boost::json::serialize(RecordCodec<T>::toJson(v));
    } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
        if (!v)
            out.append(std::string_view("null"));
        else
            writeJson(out, *v);
    } else if constexpr (std::is_same_v<T, Bytes>) {
        appendJsonString(out, base64Encode(v));
    } else if constexpr (std::is_same_v<T, bool>) {
        out.append(v ? std::string_view("true") : std::string_view("false"));
    } else if constexpr (std::is_enum_v<T>) {
        appendJsonString(out, enumName(v));
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        out += boost::json::serialize(boost::json::value(static_cast<double>(v)));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        appendJsonString(out, std::string_view(v));
    } else if constexpr (IsVector<T>::value) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            writeJson(out, e);
        }
        out += ']';
    } else if constexpr (IsMap<T>::value) {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v) {
            if (!first) out += ',';
            first = false;
            appendJsonString(out, k);
            out += ':';
            writeJson(out, e);
        }
        out += '}';
    } else if constexpr (Described<T>) {
        out += '{';
        if constexpr (Presented<T> && !ShowsMembers<T>)
            writeJsonMembers(out, v.presented());
        else
            writeJsonMembers(out, v);
        out += '}';
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}
}  // namespace detail

/// The JSON text of a value: the same text as serialising toJson(v).
template <class T>
std::string toJsonText(const T& v) {
    // The texts of one type come in like sizes (a card's reply is some 100 KB): room for the
    // last one's size spares the copies of a growing text.
    thread_local std::size_t lastSize = 256;
    std::string out;
    out.reserve(lastSize);
    detail::writeJson(out, v);
    lastSize = std::max<std::size_t>(out.size(), 256);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Lenient JSON reading: members the record does not have are ignored, null reads as absent.

template <class T>
T fromJson(const boost::json::value& j);

namespace detail {
[[noreturn]] inline void bad(std::string_view what) { throw JsonReadError(std::string(what)); }

template <class T>
T readInteger(const boost::json::value& j) {
    if (j.is_int64()) {
        auto n = j.as_int64();
        if constexpr (std::is_unsigned_v<T>) {
            if (n < 0) bad("negative value for an unsigned member");
        }
        if (!std::in_range<T>(n)) bad("number out of range");
        return static_cast<T>(n);
    }
    if (j.is_uint64()) {
        auto n = j.as_uint64();
        if (!std::in_range<T>(n)) bad("number out of range");
        return static_cast<T>(n);
    }
    if (j.is_double()) {
        // The parse gives a number that is exactly a 64-bit integer as that integer: a double is
        // none. Inside the 64-bit range it was written with a fraction ("1.5", or
        // "1.0000000000000001", which a double rounds to 1), outside it is beyond every member.
        const double d = j.as_double();
        constexpr double kLowest = -9223372036854775808.0;  // -2^63
        constexpr double kBeyond = 18446744073709551616.0;  // 2^64
        if (d != std::trunc(d) || (d > kLowest && d < kBeyond)) bad("not a whole number");
        bad("number out of range");
    }
    bad("expected a number");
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
}  // namespace detail

template <class T>
T fromJson(const boost::json::value& j) {
    using namespace detail;
    if constexpr (HasCodecRead<T>) {
        return RecordCodec<T>::fromJson(j);
    } else if constexpr (IsOptional<T>::value) {
        if (j.is_null()) return std::nullopt;
        return fromJson<typename T::value_type>(j);
    } else if constexpr (IsSharedPtr<T>::value) {
        if (j.is_null()) return nullptr;
        return std::make_shared<typename T::element_type>(fromJson<typename T::element_type>(j));
    } else if constexpr (std::is_same_v<T, Bytes>) {
        if (!j.is_string()) bad("expected Base64 text");
        auto r = base64Decode(j.as_string());
        if (!r) bad("invalid Base64 text");
        return std::move(*r);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_bool()) bad("expected true or false");
        return j.as_bool();
    } else if constexpr (std::is_enum_v<T>) {
        if (!j.is_string()) bad("expected an enumeration name");
        auto e = enumFromName<T>(j.as_string());
        if (!e) bad("unknown enumeration name: " + std::string(j.as_string()));
        return *e;
    } else if constexpr (std::is_integral_v<T>) {
        return readInteger<T>(j);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) bad("expected a number");
        return static_cast<T>(j.to_number<double>());
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) bad("expected text");
        return std::string(j.as_string());
    } else if constexpr (IsVector<T>::value) {
        if (!j.is_array()) bad("expected an array");
        T out;
        out.reserve(j.as_array().size());
        for (const auto& e : j.as_array()) out.push_back(fromJson<typename T::value_type>(e));
        return out;
    } else if constexpr (IsMap<T>::value) {
        if (!j.is_object()) bad("expected an object");
        T out;
        for (const auto& kv : j.as_object())
            out.emplace(std::string(kv.key()), fromJson<typename T::mapped_type>(kv.value()));
        return out;
    } else if constexpr (Described<T>) {
        if (!j.is_object()) bad("expected an object");
        using Names = MemberNames<T>;
        // One pass over the entries (their keys are unique) finds each member's value by the
        // names' index; the members are then read in their declared order, so that the fault
        // named first does not depend on the text's order.
        std::array<const boost::json::value*, Names::size> found{};
        for (const auto& entry : j.as_object()) {
            const std::size_t index =
                MemberIndex<T>::find(std::string_view(entry.key().data(), entry.key().size()));
            if (index != Names::size) found[index] = &entry.value();
        }
        T out{};
        std::size_t index = 0;
        boost::mp11::mp_for_each<typename Names::Members>([&](auto d) {
            if (const auto* m = found[index++]) {
                using M = std::remove_cvref_t<decltype(out.*d.pointer)>;
                out.*d.pointer = fromJson<M>(*m);
            }
        });
        return out;
    } else {
        static_assert(sizeof(T) == 0, "type cannot be read from JSON");
    }
}

/// Parses text and reads it as T; malformed JSON or a mismatched member is a JsonReadError.
template <class T>
T fromJsonText(std::string_view text) {
    boost::system::error_code ec;
    auto j = parseJson(text, ec);
    if (ec) throw JsonReadError("malformed JSON: " + ec.message());
    return fromJson<T>(j);
}

namespace detail {
/// Memory for a parse that may hold a secret: every block is overwritten as it is given back.
/// (The JSON library asks no alignment beyond the default one, as its own default resource.)
class WipingResource final : public boost::json::memory_resource {
    void* do_allocate(std::size_t n, std::size_t /*align*/) override { return ::operator new(n); }
    void do_deallocate(void* p, std::size_t n, std::size_t /*align*/) override {
        cleanse(p, n);
        ::operator delete(p);
    }
    [[nodiscard]] bool do_is_equal(const memory_resource& other) const noexcept override {
        return this == &other;
    }
};
}  // namespace detail

/// fromJsonText for a text that may hold a secret (a request with its PIN): the tree, the
/// parser's own memory and its scratch space are overwritten once read. The text is the
/// caller's to wipe.
template <class T>
T fromSecretJsonText(std::string_view text) {
    static detail::WipingResource resource;
    const boost::json::storage_ptr wiping(&resource);
    // The tree of a usual request fits in room on the stack, taken in turn and never freed one
    // by one: no allocation. A larger one goes on in blocks of the wiping resource, as does a
    // parser stack beyond its scratch. Neither is zeroed first: both are wiped after, and a
    // request's parse touches only a few hundred bytes of them.
    std::array<unsigned char, 512> scratch;
    std::array<unsigned char, 1024> room;
    struct Wipe {
        std::span<unsigned char> bytes;
        ~Wipe() { cleanse(bytes.data(), bytes.size()); }
    } wipeScratch{scratch}, wipeRoom{room};
    boost::json::monotonic_resource treeMemory(room.data(), room.size(), wiping);
    const boost::json::storage_ptr tree(&treeMemory);
    boost::system::error_code ec;
    const boost::json::value parsed = parseJson(text, ec, tree, wiping, scratch);
    if (ec) throw JsonReadError("malformed JSON: " + ec.message());
    return fromJson<T>(parsed);
}

// ---------------------------------------------------------------------------------------------
// Debug text form: Name(a=1, b=x), nested records in their own form, absent as null.

template <class T>
std::string toText(const T& v);

namespace detail {
template <class T>
concept Named = requires(const T* p) {
    { mivoraRecordName(p) } -> std::convertible_to<std::string_view>;
};
template <class T>
std::string describedText(const T& v);
}  // namespace detail

template <class T>
std::string toText(const T& v) {
    using namespace detail;
    if constexpr (HasCodecText<T>) {
        return RecordCodec<T>::toText(v);
    } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
        return v ? toText(*v) : std::string("null");
    } else if constexpr (std::is_same_v<T, Bytes>) {
        std::string s = "[";
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) s += ", ";
            s += std::to_string(static_cast<int>(static_cast<std::int8_t>(v[i])));
        }
        return s + "]";
    } else if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_enum_v<T>) {
        return std::string(enumName(v));
    } else if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(v));
    } else if constexpr (IsVector<T>::value) {
        std::string s = "[";
        bool first = true;
        for (const auto& e : v) {
            if (!first) s += ", ";
            first = false;
            s += toText(e);
        }
        return s + "]";
    } else if constexpr (IsMap<T>::value) {
        std::string s = "{";
        bool first = true;
        for (const auto& [k, e] : v) {
            if (!first) s += ", ";
            first = false;
            s += k + "=" + toText(e);
        }
        return s + "}";
    } else if constexpr (Described<T> && Presented<T>) {
        return describedText(v.presented());
    } else if constexpr (Described<T>) {
        return describedText(v);
    } else {
        static_assert(sizeof(T) == 0, "type has no text form");
    }
}

namespace detail {
template <class T>
std::string describedText(const T& v) {
    static_assert(Named<T>, "described record without MIVORA_RECORD name");
    std::string s(mivoraRecordName(static_cast<const T*>(nullptr)));
    s += '(';
    bool first = true;
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto d) {
        if (!first) s += ", ";
        first = false;
        s += d.name;
        s += '=';
        s += toText(v.*d.pointer);
    });
    return s + ')';
}
}  // namespace detail

/// A secret is read from JSON but never written out: its JSON and text forms are "****".
template <>
struct RecordCodec<SecretText> {
    static constexpr bool enabled = true;
    static boost::json::value toJson(const SecretText& /*secret*/) {
        return boost::json::string("****");
    }
    static SecretText fromJson(const boost::json::value& j) {
        if (!j.is_string()) throw JsonReadError("expected text");
        return SecretText(std::string_view(j.as_string()));
    }
    static std::string toText(const SecretText& /*secret*/) { return "****"; }
};

}  // namespace mivora::support

/// Describes a record once: its members (in declaration order) and its display name.
#define MIVORA_RECORD(Type, Name, ...)             \
    BOOST_DESCRIBE_STRUCT(Type, (), (__VA_ARGS__)) \
    [[maybe_unused]] constexpr std::string_view mivoraRecordName(const Type*) { return Name; }
