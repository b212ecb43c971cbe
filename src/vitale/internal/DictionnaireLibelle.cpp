#include "vitale/internal/DictionnaireLibelle.hpp"

#include <algorithm>

#include "support/Encoding.hpp"
#include "support/Log.hpp"
#include "vitale/model/data/Dictionnaire.hpp"

namespace mivora::vitale::internal {

std::optional<std::string> getDictionnaireLibelle(IApiLec& api, const std::string& modulePath,
                                                  std::int32_t table, const std::string& code,
                                                  std::int32_t index) {
    constexpr auto kDroit =
        model::data::Dictionnaire::getCode(model::data::Dictionnaire::Table::TABLE_DROIT);
    std::string code1 = table == kDroit ? (index == 0 ? "1" : "2") : code;
    std::string code2 = table == kDroit ? code : "";
    ByteArray label(128);
    std::int32_t size = 128, status = 0;
    auto r = api.Lec_Dictionnaire(modulePath, table, code1, code2, label, size, status);
    if (r != 0) {
        support::log().warn("Dictionnaire non trouvé pour la table {} et le code {} ({})", table,
                            code1, r);
        return std::nullopt;
    }
    const auto& bytes = label.getBytes();
    auto end = std::find(bytes.begin(), bytes.end(), 0);
    return support::fromLatin1(
        std::span(bytes.data(), static_cast<std::size_t>(end - bytes.begin())));
}

}  // namespace mivora::vitale::internal
