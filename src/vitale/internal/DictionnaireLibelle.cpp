#include "vitale/internal/DictionnaireLibelle.hpp"

#include <algorithm>

#include "support/Encoding.hpp"
#include "support/Log.hpp"
#include "vitale/model/data/Dictionnaire.hpp"

namespace mivora::vitale::internal {

std::optional<std::string> getDictionnaireLibelle(IApiLec& api, const Text& modulePath,
                                                  std::int32_t table, const std::string& code,
                                                  std::int32_t index) {
    constexpr auto kDroit =
        model::data::Dictionnaire::getCode(model::data::Dictionnaire::Table::TABLE_DROIT);
    // Built as the call layer takes them: no copy on the way in.
    Text code1 = table == kDroit ? Text(index == 0 ? "1" : "2") : Text(code);
    Text code2 = table == kDroit ? Text(code) : Text("");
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
    auto end = std::find(bytes.begin(), bytes.end(), 0);
    return support::fromLatin1(
        std::span(bytes.data(), static_cast<std::size_t>(end - bytes.begin())));
}

}  // namespace mivora::vitale::internal
