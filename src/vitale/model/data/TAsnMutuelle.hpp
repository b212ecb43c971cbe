/*
 * Joins the identifier, contract types, services and periods of one mutual cover with two pairs of
 * code and label. Each label is marked with a table of its own, and each code stays beside it as
 * plain text, so a code can be present without its label.
 */
#pragma once
// Mutual insurance.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "vitale/model/data/Dictionnaire.hpp"
#include "vitale/model/data/TAsnPeriode.hpp"
#include "vitale/model/data/TAsnServices.hpp"

namespace mivora::vitale::model::data {

struct TAsnMutuelle {
    // An absent list and an empty one are different states, for operator== as well.
    std::optional<std::vector<std::string>> listeTypeContrat;
    std::optional<std::string> numIdent;
    std::optional<TAsnServices> services;
    std::optional<std::vector<TAsnPeriode>> listePeriodes;
    std::optional<std::string> indicTraitement;
    std::optional<std::string> indicTraitementLibelle;
    std::optional<std::string> codeSTS;
    std::optional<std::string> codeSTSLibelle;
    std::optional<std::string> donneesCompl;

    static constexpr bool jsonOmitAbsent = true;

    // The marks name their fields by string, so these texts have to follow any renaming of the two
    // labels.
    static constexpr std::array dictionnaire = {
        DictionnaireMark{"indicTraitementLibelle", Dictionnaire::Table::TABLE_INDICMUT},
        DictionnaireMark{"codeSTSLibelle", Dictionnaire::Table::TABLE_STS}};

    bool operator==(const TAsnMutuelle&) const = default;
};
MIVORA_RECORD(TAsnMutuelle, "TAsnMutuelle", listeTypeContrat, numIdent, services, listePeriodes,
              indicTraitement, indicTraitementLibelle, codeSTS, codeSTSLibelle, donneesCompl)

}  // namespace mivora::vitale::model::data
