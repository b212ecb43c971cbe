#pragma once
// A period; its label is looked up with its place in its list and its two dates.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "vitale/model/data/Dictionnaire.hpp"

namespace mivora::vitale::model::data {

struct TAsnPeriode {
    std::optional<std::string> debut;
    std::optional<std::string> periodeLibelle;
    std::optional<std::string> fin;

    static constexpr bool jsonOmitAbsent = true;

    static constexpr std::array dictionnaire = {
        DictionnaireMark{"periodeLibelle", Dictionnaire::Table::TABLE_DROIT}};

    bool operator==(const TAsnPeriode&) const = default;
};
MIVORA_RECORD(TAsnPeriode, "TAsnPeriode", debut, periodeLibelle, fin)

}  // namespace mivora::vitale::model::data
