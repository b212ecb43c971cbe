#include "vitale/internal/VitalePopulator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

namespace mivora::vitale::internal {

namespace {

using namespace model::data;
namespace mp11 = boost::mp11;
namespace describe = boost::describe;

template <class T>
concept Marked = requires {
    T::dictionnaire;
};

template <class T>
using Members = describe::describe_members<T, describe::mod_public>;
template <class T>
constexpr std::size_t kMembers = mp11::mp_size<Members<T>>::value;

/// The index of the member named `name`, in declaration order; kMembers<T> when there is none.
template <class T>
constexpr std::size_t memberIndex(std::string_view name) {
    std::size_t index = kMembers<T>, i = 0;
    mp11::mp_for_each<Members<T>>([&](auto d) {
        if (index == kMembers<T> && std::string_view(d.name) == name) index = i;
        ++i;
    });
    return index;
}

/// Whether member I is an optional text (the only members that hold codes and labels).
template <class T, std::size_t I>
constexpr bool isText() {
    if constexpr (I >= kMembers<T>) {
        return false;
    } else {
        using D = mp11::mp_at_c<Members<T>, I>;
        return std::is_same_v<std::remove_cvref_t<decltype(std::declval<const T&>().*D::pointer)>,
                              std::optional<std::string>>;
    }
}

/// The text of member I as its reader shows it; an absent or non-text member (or none) gives
/// the empty text.
template <class T, std::size_t I>
std::string_view memberText(const T& obj) {
    if constexpr (!isText<T, I>()) {
        return {};
    } else {
        using D = mp11::mp_at_c<Members<T>, I>;
        const auto& text = support::detail::shownMember(obj, D{});
        static_assert(std::is_reference_v<decltype(support::detail::shownMember(obj, D{}))>,
                      "a code is read in place");
        return text ? std::string_view(*text) : std::string_view();
    }
}

template <class T, std::size_t I>
void setMember(T& obj, std::optional<std::string>&& value) {
    if constexpr (isText<T, I>()) {
        using D = mp11::mp_at_c<Members<T>, I>;
        obj.*D::pointer = std::move(value);
    }
}

std::optional<long> decimal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

/// The longest label member name; its code member's name is built on the stack.
constexpr std::size_t kMaxName = 64;

/// The code member of a label member: its name without "Libelle".
class CodeName {
  public:
    constexpr CodeName() = default;
    constexpr explicit CodeName(std::string_view label) {
        constexpr std::string_view kLibelle = "Libelle";
        for (std::size_t i = 0; i < label.size();) {
            if (label.substr(i).starts_with(kLibelle)) {
                i += kLibelle.size();
                continue;
            }
            chars_[size_++] = label[i++];
        }
    }
    [[nodiscard]] constexpr std::string_view view() const { return {chars_.data(), size_}; }

  private:
    std::array<char, kMaxName> chars_{};
    std::size_t size_ = 0;
};

/// The key of a lookup, made from its parts in one buffer kept for the hundreds of keys of a
/// card: no allocation once it has grown.
std::string_view makeKey(std::initializer_list<std::string_view> parts) {
    thread_local std::string key;
    key.clear();
    for (auto p : parts) key += p;
    return key;
}

/// Every label member's name fits the code name's buffer.
template <class T>
constexpr bool namesFit() {
    for (const auto& mark : T::dictionnaire)
        if (mark.member.size() > kMaxName) return false;
    return true;
}

/// How the key of a label is made.
enum class KeyKind { Code, Centre, Fund, Management, Period };

constexpr KeyKind keyKind(std::string_view label) {
    if (label == "centreCarteLibelle" || label == "codeCentreLibelle") return KeyKind::Centre;
    if (label == "codeCaisseLibelle" || label == "caisseLibelle") return KeyKind::Fund;
    if (label == "codeGestionLibelle") return KeyKind::Management;
    if (label == "periodeLibelle") return KeyKind::Period;
    return KeyKind::Code;
}

/// Fills the K-th label of the record's marks; every member is found at compile time.
template <class T, std::size_t K>
void fill(T& obj, std::int32_t position, const VitalePopulator::Lookup& lookup) {
    static_assert(namesFit<T>());
    static constexpr DictionnaireMark mark = T::dictionnaire[K];
    static constexpr std::string_view label = mark.member;
    static constexpr CodeName codeName(label);
    constexpr KeyKind kind = keyKind(label);
    constexpr std::size_t labelIndex = memberIndex<T>(label);
    std::string_view code;
    if constexpr (kind != KeyKind::Period) {
        code = memberText<T, memberIndex<T>(codeName.view())>(obj);
        if (code.empty()) return;
    }
    std::string_view key;
    if constexpr (kind == KeyKind::Centre) {
        auto regimeText = memberText<T, memberIndex<T>("codeRegime")>(obj);
        auto regime = decimal(regimeText);
        // Without a scheme the centre's key cannot be made: the whole read fails.
        if (!regime)
            throw std::invalid_argument(
                regimeText.empty() ? std::string("codeRegime absent: no key for ").append(label)
                                   : fmt::format("codeRegime \"{}\" is not a number: no key for {}",
                                                 regimeText, label));
        if (*regime == 2 || *regime == 4) return;
        if (*regime == 3) {
            setMember<T, labelIndex>(obj, std::string("OC"));
            return;
        }
        key = makeKey({regimeText, memberText<T, memberIndex<T>("caisse")>(obj), code});
    } else if constexpr (kind == KeyKind::Fund) {
        key = makeKey({memberText<T, memberIndex<T>("codeRegime")>(obj), code});
    } else if constexpr (kind == KeyKind::Management) {
        // Two characters, not two bytes: the code is UTF-8.
        const auto characters =
            static_cast<std::size_t>(std::count_if(code.begin(), code.end(), [](char c) {
                return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            }));
        key = characters < 2 ? makeKey({std::string_view("00", 2 - characters), code}) : code;
    } else if constexpr (kind == KeyKind::Period) {
        key = makeKey({memberText<T, memberIndex<T>("debut")>(obj),
                       memberText<T, memberIndex<T>("fin")>(obj)});
    } else {
        key = code;
    }
    setMember<T, labelIndex>(obj, lookup(Dictionnaire::getCode(mark.table), key, position));
}

template <class T>
void populateObject(T& obj, const VitalePopulator::Lookup& lookup, std::int32_t position);

/// The nested records of member I, then the labels whose member it is, in the marks' order.
template <class T, std::size_t I>
void populateMember(T& obj, const VitalePopulator::Lookup& lookup, std::int32_t position) {
    using D = mp11::mp_at_c<Members<T>, I>;
    auto& m = obj.*D::pointer;
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (support::detail::IsOptional<M>::value) {
        using V = typename M::value_type;
        if constexpr (support::detail::Described<V>) {
            if (m) populateObject(*m, lookup, 0);
            return;
        } else if constexpr (support::detail::IsVector<V>::value) {
            if constexpr (support::detail::Described<typename V::value_type>)
                if (m)
                    for (std::size_t i = 0; i < m->size(); ++i)
                        populateObject((*m)[i], lookup, static_cast<std::int32_t>(i));
            return;
        }
    }
    if constexpr (Marked<T>) {
        mp11::mp_for_each<mp11::mp_iota_c<T::dictionnaire.size()>>([&](auto k) {
            if constexpr (memberIndex<T>(T::dictionnaire[k].member) == I)
                fill<T, decltype(k)::value>(obj, position, lookup);
        });
    }
}

/// The members in declaration order: a record's labels are looked up as its walk meets them.
template <class T>
void populateObject(T& obj, const VitalePopulator::Lookup& lookup, std::int32_t position) {
    mp11::mp_for_each<mp11::mp_iota_c<kMembers<T>>>(
        [&](auto i) { populateMember<T, decltype(i)::value>(obj, lookup, position); });
}

}  // namespace

void VitalePopulator::populate(model::CardVitaleInfo& card, const Lookup& lookup) const {
    if (card.data) populateObject(*card.data, lookup, 0);
}

void VitalePopulator::populate(model::CardCpsInfo& card, const Lookup& lookup) const {
    populateObject(card, lookup, 0);
}

}  // namespace mivora::vitale::internal
