/*
 * Holds the complementary-insurance part of the card data as optional members, so an absent value
 * stays distinct from an empty one. Three of the codes have a Libelle member beside them, whose
 * text comes from the dictionary table named in the marks.
 */
#pragma once
// Complementary insurance.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "vitale/model/data/Dictionnaire.hpp"
#include "vitale/model/data/TAsnPeriode.hpp"
#include "vitale/model/data/TAsnServices.hpp"

namespace mivora::vitale::model::data {

struct TAsnAMC {
    std::optional<std::string> numComplB2;
    std::optional<std::string> numComplEDI;
    std::optional<std::string> numAdherent;
    std::optional<std::string> indicTraitement;
    std::optional<std::string> indicTraitementLibelle;
    std::optional<TAsnPeriode> validiteDonnees;
    std::optional<std::string> codeRoutageFlux;
    std::optional<std::string> codeRoutageFluxLibelle;
    std::optional<std::string> identHote;
    std::optional<std::string> nomDomaine;
    std::optional<std::string> codeSTS;
    std::optional<std::string> codeSTSLibelle;
    std::optional<TAsnServices> services;
    std::optional<std::string> donneesCompl;

    static constexpr bool jsonOmitAbsent = true;

    // Members are named by string, so the compiler does not notice a renamed label; change the
    // mark along with the member.
    static constexpr std::array dictionnaire = {
        DictionnaireMark{"indicTraitementLibelle", Dictionnaire::Table::TABLE_INDICAMC},
        DictionnaireMark{"codeRoutageFluxLibelle", Dictionnaire::Table::TABLE_CODEROUT},
        DictionnaireMark{"codeSTSLibelle", Dictionnaire::Table::TABLE_STS}};

    // Labels count too: a record whose labels are filled differs from the same record before
    // filling.
    bool operator==(const TAsnAMC&) const = default;
};
// A new member must be added here as well, or it stays out of JSON and the text form.
MIVORA_RECORD(TAsnAMC, "TAsnAMC", numComplB2, numComplEDI, numAdherent, indicTraitement,
              indicTraitementLibelle, validiteDonnees, codeRoutageFlux, codeRoutageFluxLibelle,
              identHote, nomDomaine, codeSTS, codeSTSLibelle, services, donneesCompl)

}  // namespace mivora::vitale::model::data
