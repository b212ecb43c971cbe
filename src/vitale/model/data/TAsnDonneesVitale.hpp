#pragma once
// The content of one Vitale card read; a position in `listeBenef` is what a result names as
// the chosen beneficiary.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "vitale/model/data/Dictionnaire.hpp"
#include "vitale/model/data/TAsnBeneficiaire.hpp"
#include "vitale/model/data/TAsnE112.hpp"
#include "vitale/model/data/TAsnInfosTechniques.hpp"

namespace mivora::vitale::model::data {

struct TAsnDonneesVitale {
    std::optional<std::vector<TAsnBeneficiaire>> listeBenef;
    std::optional<TAsnE112> e112;
    std::optional<TAsnInfosTechniques> tech;

    static constexpr bool jsonOmitAbsent = true;

    bool operator==(const TAsnDonneesVitale&) const = default;
};
MIVORA_RECORD(TAsnDonneesVitale, "TAsnDonneesVitale", listeBenef, e112, tech)

}  // namespace mivora::vitale::model::data
