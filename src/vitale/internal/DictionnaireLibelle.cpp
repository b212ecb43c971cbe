#include "vitale/internal/DictionnaireLibelle.hpp"

#include <cstring>

#include "support/Encoding.hpp"
#include "support/Log.hpp"
#include "vitale/model/data/Dictionnaire.hpp"

namespace mivora::vitale::internal {

namespace {
/// Writes over the text, keeping its room.
void assign(Text& text, std::string_view value) {
    if (text)
        text->assign(value);
    else
        text.emplace(value);
}
}  // namespace

std::optional<std::string> getDictionnaireLibelle(IApiLec& api, const Text& modulePath,
                                                  std::int32_t table, std::string_view code,
                                                  std::int32_t index) {
    constexpr auto kDroit =
        model::data::Dictionnaire::getCode(model::data::Dictionnaire::Table::TABLE_DROIT);
    // Built as the call layer takes them, in texts kept for the hundreds of lookups of a card:
    // no allocation once they have grown.
    thread_local Text code1, code2;
    if (table == kDroit) {
        assign(code1, index == 0 ? "1" : "2");
        assign(code2, code);
    } else {
        assign(code1, code);
        assign(code2, {});
    }
    // One area per thread, zeroed again for each of the hundreds of lookups of a card.
    thread_local ByteArray label(128);
    label.getBytes().assign(128, 0);
    std::int32_t size = 128, status = 0;
    auto r = api.Lec_Dictionnaire(modulePath, table, code1, code2, label, size, status);
    if (r != 0) {
        support::log().warn("Dictionnaire non trouvé pour la table {} et le code {} ({})", table,
                            *code1, r);
        return std::nullopt;
    }
    const auto& bytes = label.getBytes();
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(bytes.data(), 0, bytes.size()));
    return support::fromLatin1(
        std::span(bytes.data(), end ? static_cast<std::size_t>(end - bytes.data()) : bytes.size()));
}

}  // namespace mivora::vitale::internal
