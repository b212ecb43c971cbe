/*
 * Gathers a person's identity and entitlement records into one value that owns its parts. Each
 * part is optional by itself, so a reader has to test it before use.
 */
#pragma once
// One beneficiary of the card.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "vitale/model/data/Dictionnaire.hpp"
#include "vitale/model/data/TAsnAMC.hpp"
#include "vitale/model/data/TAsnAMO.hpp"
#include "vitale/model/data/TAsnCMU.hpp"
#include "vitale/model/data/TAsnE112.hpp"
#include "vitale/model/data/TAsnIdentification.hpp"
#include "vitale/model/data/TAsnListeAT.hpp"
#include "vitale/model/data/TAsnMutuelle.hpp"

namespace mivora::vitale::model::data {

struct TAsnBeneficiaire {
    // May be absent; the console dialog then prints "null" for both names.
    std::optional<TAsnIdentification> ident;
    std::optional<TAsnAMO> amo;
    std::optional<TAsnMutuelle> mutuelle;
    std::optional<TAsnAMC> amc;
    std::optional<TAsnCMU> cmu;
    std::optional<TAsnListeAT> listeAt;
    std::optional<TAsnE112> e112;

    static constexpr bool jsonOmitAbsent = true;

    // Uses the parts' own operator==, so ident is compared in its presented form.
    bool operator==(const TAsnBeneficiaire&) const = default;
};
MIVORA_RECORD(TAsnBeneficiaire, "TAsnBeneficiaire", ident, amo, mutuelle, amc, cmu, listeAt, e112)

}  // namespace mivora::vitale::model::data
