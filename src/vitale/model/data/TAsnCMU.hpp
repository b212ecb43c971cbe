/*
 * Pairs a code with its label and an optional period; the dictionary mark ties the label field to
 * TABLE_CMU.
 */
#pragma once
// CMU entitlement.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "vitale/model/data/Dictionnaire.hpp"
#include "vitale/model/data/TAsnPeriode.hpp"

namespace mivora::vitale::model::data {

struct TAsnCMU {
    std::optional<std::string> typeCMU;
    std::optional<std::string> typeCMULibelle;
    std::optional<TAsnPeriode> periode;

    static constexpr bool jsonOmitAbsent = true;

    // The mark names its field by a string, so a renamed typeCMULibelle needs the text changed
    // here too.
    static constexpr std::array dictionnaire = {
        DictionnaireMark{"typeCMULibelle", Dictionnaire::Table::TABLE_CMU}};

    bool operator==(const TAsnCMU&) const = default;
};
MIVORA_RECORD(TAsnCMU, "TAsnCMU", typeCMU, typeCMULibelle, periode)

}  // namespace mivora::vitale::model::data
