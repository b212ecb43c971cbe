#include "vitale/internal/VitalePopulator.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <string_view>

#include "support/Log.hpp"

namespace mivora::vitale::internal {

namespace {

using namespace model::data;
namespace mp11 = boost::mp11;
namespace describe = boost::describe;

template <class T>
concept Marked = requires {
    T::dictionnaire;
};

/// The record as its readers show it: a copy only for records whose readers derive values and
/// that have labels to look codes up for.
template <class T>
decltype(auto) presentedView(const T& v) {
    if constexpr (support::detail::Presented<T> && Marked<T>)
        return v.presented();
    else
        return (v);
}

/// A member's text as its reader shows it; an absent or non-text member gives the empty text.
template <class T>
std::string_view memberText(const T& view, std::string_view name) {
    std::string_view text;
    mp11::mp_for_each<describe::describe_members<T, describe::mod_public>>([&](auto d) {
        using M = std::remove_cvref_t<decltype(view.*d.pointer)>;
        if constexpr (std::is_same_v<M, std::optional<std::string>>) {
            constexpr std::string_view member = decltype(d)::name;
            if (name == member && view.*d.pointer) text = *(view.*d.pointer);
        }
    });
    return text;
}

template <class T>
void setMember(T& obj, std::string_view name, std::optional<std::string>&& value) {
    mp11::mp_for_each<describe::describe_members<T, describe::mod_public>>([&](auto d) {
        using M = std::remove_cvref_t<decltype(obj.*d.pointer)>;
        if constexpr (std::is_same_v<M, std::optional<std::string>>) {
            constexpr std::string_view member = decltype(d)::name;
            if (name == member) obj.*d.pointer = std::move(value);
        }
    });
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

std::string concat(std::initializer_list<std::string_view> parts) {
    std::string out;
    std::size_t n = 0;
    for (auto p : parts) n += p.size();
    out.reserve(n);
    for (auto p : parts) out += p;
    return out;
}

template <class T>
void fill(T& obj, const T& view, const DictionnaireMark& mark, std::string_view codeName,
          std::int32_t position, const VitalePopulator::Lookup& lookup) {
    const std::string_view label = mark.member;
    std::string_view code;
    if (label != "periodeLibelle") {
        code = memberText(view, codeName);
        if (code.empty()) return;
    }
    std::string key;
    if (label == "centreCarteLibelle" || label == "codeCentreLibelle") {
        auto regimeText = memberText(view, "codeRegime");
        auto regime = decimal(regimeText);
        if (!regime) {
            // Without a scheme the centre's key cannot be made: the label is left as it is.
            support::log().warn("{}: no scheme to look the centre up with ({})", label,
                                regimeText.empty() ? "absent" : regimeText);
            return;
        }
        if (*regime == 2 || *regime == 4) return;
        if (*regime == 3) {
            setMember(obj, label, std::string("OC"));
            return;
        }
        key = concat({regimeText, memberText(view, "caisse"), code});
    } else if (label == "codeCaisseLibelle" || label == "caisseLibelle") {
        key = concat({memberText(view, "codeRegime"), code});
    } else if (label == "codeGestionLibelle") {
        // Two characters, not two bytes: the code is UTF-8.
        const auto characters =
            static_cast<std::size_t>(std::count_if(code.begin(), code.end(), [](char c) {
                return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            }));
        key = characters < 2 ? concat({std::string(2 - characters, '0'), code}) : std::string(code);
    } else if (label == "periodeLibelle") {
        key = concat({memberText(view, "debut"), memberText(view, "fin")});
    } else {
        key = code;
    }
    setMember(obj, label, lookup(Dictionnaire::getCode(mark.table), key, position));
}

/// Every label member's name fits the code name's buffer.
template <class T>
constexpr bool namesFit() {
    for (const auto& mark : T::dictionnaire)
        if (mark.member.size() > kMaxName) return false;
    return true;
}

template <class T>
void populateObject(T& obj, const VitalePopulator::Lookup& lookup, std::int32_t position) {
    const auto& view = presentedView(obj);
    mp11::mp_for_each<describe::describe_members<T, describe::mod_public>>([&](auto d) {
        auto& m = obj.*d.pointer;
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
            static_assert(namesFit<T>());
            static constexpr auto codeNames = [] {
                std::array<CodeName, T::dictionnaire.size()> names{};
                for (std::size_t i = 0; i < names.size(); ++i)
                    names[i] = CodeName(T::dictionnaire[i].member);
                return names;
            }();
            constexpr std::string_view name = decltype(d)::name;
            for (std::size_t i = 0; i < T::dictionnaire.size(); ++i)
                if (T::dictionnaire[i].member == name)
                    fill(obj, view, T::dictionnaire[i], codeNames[i].view(), position, lookup);
        }
    });
}

}  // namespace

void VitalePopulator::populate(model::CardVitaleInfo& card, const Lookup& lookup) const {
    if (card.data) populateObject(*card.data, lookup, 0);
}

void VitalePopulator::populate(model::CardCpsInfo& card, const Lookup& lookup) const {
    populateObject(card, lookup, 0);
}

}  // namespace mivora::vitale::internal
