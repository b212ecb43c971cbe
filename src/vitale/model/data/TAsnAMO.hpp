/*
 * Holds the compulsory-insurance part of the card data, in which two codes and their labels can
 * each arrive under either of two names. The members keep what was read, while the getters choose
 * between the names and shown() applies that choice to a member picked by its descriptor.
 * presented() builds a copy in that view, and equality compares two such copies.
 */
#pragma once
// Compulsory health insurance. `caisse`, `centreCarte` and their labels read through to
// `codeCaisse`, `codeCentre` and theirs when absent; JSON, the text form and equality see that
// view.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/Records.hpp"
#include "vitale/model/data/Dictionnaire.hpp"
#include "vitale/model/data/TAsnPeriode.hpp"
#include "vitale/model/data/TAsnServiceAMO.hpp"

namespace mivora::vitale::model::data {

struct TAsnAMO {
    std::optional<std::string> qualBenef;
    std::optional<std::string> qualBenefLibelle;
    std::optional<std::string> codeRegime;
    std::optional<std::string> codeRegimeLibelle;
    // May be absent while codeCaisse holds the value; reading the member directly skips the
    // fallback, so use getCaisse(). The same goes for caisseLibelle, centreCarte and
    // centreCarteLibelle.
    std::optional<std::string> caisse;
    std::optional<std::string> caisseLibelle;
    std::optional<std::string> centreGestion;
    std::optional<std::string> codeGestion;
    std::optional<std::string> codeGestionLibelle;
    std::optional<TAsnServiceAMO> exoFamille;
    std::optional<TAsnServiceAMO> exoIndividuelle1;
    std::optional<TAsnServiceAMO> exoIndividuelle2;
    std::optional<std::string> libelleExo;
    std::optional<std::string> infoCompl;
    std::optional<std::string> infoComplLibelle;
    std::optional<std::string> centreCarte;
    std::optional<std::string> centreCarteLibelle;
    std::optional<std::vector<TAsnPeriode>> listePeriodesDroits;
    std::optional<TAsnServiceAMO> service;
    std::optional<std::string> medecinTraitant;
    std::optional<std::string> nir;
    std::optional<std::string> codeCaisse;
    std::optional<std::string> codeCaisseLibelle;
    std::optional<std::string> codeCentre;
    std::optional<std::string> codeCentreLibelle;

    static constexpr bool jsonOmitAbsent = true;

    // Both labels of a fallback pair use the same table: caisseLibelle with codeCaisseLibelle,
    // centreCarteLibelle with codeCentreLibelle. Keep them equal, or the text would depend on
    // which name the value arrived under.
    static constexpr std::array dictionnaire = {
        DictionnaireMark{"qualBenefLibelle", Dictionnaire::Table::TABLE_QUALITE},
        DictionnaireMark{"codeRegimeLibelle", Dictionnaire::Table::TABLE_REGIME},
        DictionnaireMark{"caisseLibelle", Dictionnaire::Table::TABLE_REGIME},
        DictionnaireMark{"codeGestionLibelle", Dictionnaire::Table::TABLE_GESTION},
        DictionnaireMark{"infoComplLibelle", Dictionnaire::Table::TABLE_DIVERS},
        DictionnaireMark{"centreCarteLibelle", Dictionnaire::Table::TABLE_CAISSE},
        DictionnaireMark{"codeCaisseLibelle", Dictionnaire::Table::TABLE_REGIME},
        DictionnaireMark{"codeCentreLibelle", Dictionnaire::Table::TABLE_CAISSE}};

    // Presence decides, not content: a caisse holding an empty string still wins over a filled
    // codeCaisse. With both absent the result is an empty optional. The reference points into this
    // record and must not outlive it.
    [[nodiscard]] const std::optional<std::string>& getCaisse() const {
        return caisse ? caisse : codeCaisse;
    }
    // Chosen by the label's own presence, independently of which code getCaisse() returned.
    [[nodiscard]] const std::optional<std::string>& getCaisseLibelle() const {
        return caisseLibelle ? caisseLibelle : codeCaisseLibelle;
    }
    [[nodiscard]] const std::optional<std::string>& getCentreCarte() const {
        return centreCarte ? centreCarte : codeCentre;
    }
    [[nodiscard]] const std::optional<std::string>& getCentreCarteLibelle() const {
        return centreCarteLibelle ? centreCarteLibelle : codeCentreLibelle;
    }

    /// A member as its readers see it.
    template <class D>
    [[nodiscard]] decltype(auto) shown(D d) const {
        constexpr std::string_view name = D::name;
        // Resolved at compile time for each descriptor, and every branch returns a const
        // reference, so nothing is copied. The literals must match the member names: after a
        // rename, the member would drop to the last branch and silently lose its fallback.
        if constexpr (name == "caisse")
            return getCaisse();
        else if constexpr (name == "caisseLibelle")
            return getCaisseLibelle();
        else if constexpr (name == "centreCarte")
            return getCentreCarte();
        else if constexpr (name == "centreCarteLibelle")
            return getCentreCarteLibelle();
        else
            return (this->*d.pointer);
    }

    /// The record as its readers show it.
    [[nodiscard]] TAsnAMO presented() const;

    // Not defaulted, because that would compare the stored members and miss the fallback.
    bool operator==(const TAsnAMO& o) const;
};
// Both names of each pair are listed, so a value held only in codeCaisse shows under caisse and
// codeCaisse alike.
MIVORA_RECORD(TAsnAMO, "TAsnAMO", qualBenef, qualBenefLibelle, codeRegime, codeRegimeLibelle,
              caisse, caisseLibelle, centreGestion, codeGestion, codeGestionLibelle, exoFamille,
              exoIndividuelle1, exoIndividuelle2, libelleExo, infoCompl, infoComplLibelle,
              centreCarte, centreCarteLibelle, listePeriodesDroits, service, medecinTraitant, nir,
              codeCaisse, codeCaisseLibelle, codeCentre, codeCentreLibelle)

inline TAsnAMO TAsnAMO::presented() const { return support::shownCopy(*this); }

// Each comparison copies both records whole, lists included. With codeCaisse "101" on both sides,
// a record that also has caisse "101" equals one without it.
inline bool TAsnAMO::operator==(const TAsnAMO& o) const {
    return support::membersEqual(presented(), o.presented());
}

}  // namespace mivora::vitale::model::data
