/*
 * Groups the texts of one form with a validity period, each of them optional. The label
 * activiteLibelle is kept beside its code activite and marked for TABLE_PRJEURO.
 */
#pragma once
// Data of the European E112 form, at card level and per beneficiary.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "vitale/model/data/Dictionnaire.hpp"
#include "vitale/model/data/TAsnPeriode.hpp"

namespace mivora::vitale::model::data {

struct TAsnE112 {
    std::optional<std::string> formulaire;
    std::optional<std::string> typeExp;
    std::optional<std::string> article;
    std::optional<std::string> activite;
    std::optional<std::string> activiteLibelle;
    // Free text, separate from the period in validite; its format is not checked here.
    std::optional<std::string> date;
    std::optional<TAsnPeriode> validite;

    static constexpr bool jsonOmitAbsent = true;

    // std::array takes its length from the list, so a further label needs just another entry.
    static constexpr std::array dictionnaire = {
        DictionnaireMark{"activiteLibelle", Dictionnaire::Table::TABLE_PRJEURO}};

    bool operator==(const TAsnE112&) const = default;
};
MIVORA_RECORD(TAsnE112, "TAsnE112", formulaire, typeExp, article, activite, activiteLibelle, date,
              validite)

}  // namespace mivora::vitale::model::data
