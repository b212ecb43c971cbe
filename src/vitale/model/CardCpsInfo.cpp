/*
 * Turns two raw values of a CPS card, a type code and a state number, into enum values; both
 * functions are static and work on their argument alone.
 */
#include "vitale/model/CardCpsInfo.hpp"

namespace mivora::vitale::model {

std::optional<CardType> CardCpsInfo::getTypeCarte(const std::optional<std::string>& code) {
    if (!code) return std::nullopt;
    if (*code == "00") return CardType::CPS;
    if (*code == "01") return CardType::CPE;
    if (*code == "02") return CardType::CPF;
    if (*code == "03") return CardType::CDE;
    return std::nullopt;
}

// Bits outside 0x7F are ignored. State 0 gives only CPS_CODE_INACTIF; 0x05 gives CPS_ABSENTE, then
// CPS_CODE_ACTIF.
std::vector<EtatCarte> CardCpsInfo::getEtats(std::int32_t state) {
    std::vector<EtatCarte> etats;
    auto add = [&](std::int32_t bit, EtatCarte e) {
        if (state & bit) etats.push_back(e);
    };
    add(EtatBits::ABSENTE, EtatCarte::CPS_ABSENTE);
    add(EtatBits::BLOQUEE, EtatCarte::CPS_BLOQUEE);
    // Pushed without add() because a clear bit yields a state here too, so the list is never
    // empty.
    etats.push_back((state & EtatBits::CODE_ACTIF) ? EtatCarte::CPS_CODE_ACTIF
                                                   : EtatCarte::CPS_CODE_INACTIF);
    add(EtatBits::HORSVALIDITE, EtatCarte::CPS_HORSVALIDITE);
    add(EtatBits::IDENTINCORRECT, EtatCarte::CPS_IDENTINCORRECT);
    add(EtatBits::NONAUTORISEE, EtatCarte::CPS_NONAUTORISEE);
    add(EtatBits::DETEST, EtatCarte::CPS_DETEST);
    return etats;
}

}  // namespace mivora::vitale::model
