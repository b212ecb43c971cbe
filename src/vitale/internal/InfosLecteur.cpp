/*
 * Turns a reader record filled by the library into the CardReaderInfo the facade works with. The
 * numeric fields go through getReaderType and getAccessMode, where a number outside the known ones
 * gives no value rather than an error.
 */
#include "vitale/internal/InfosLecteur.hpp"

#include <algorithm>
#include <iterator>

#include "support/Encoding.hpp"

using mivora::vitale::model::CardReaderAccessMode;
using mivora::vitale::model::CardReaderInfo;
using mivora::vitale::model::ReaderType;

namespace mivora::vitale::internal {

std::optional<ReaderType> InfosLecteur::getReaderType() const {
    switch (type_carte) {
        case 0:
            return ReaderType::PAS_DE_CARTE;
        case 1:
            return ReaderType::TYPE_VITALE;
        case 2:
            return ReaderType::TYPE_CPS;
        case 3:
            return ReaderType::AUTRE;
        case 4:
            return ReaderType::NON_RENSEIGNE;
        default:
            return std::nullopt;
    }
}

std::optional<CardReaderAccessMode> InfosLecteur::getAccessMode() const {
    // Numbering starts at 1, so a zero-filled record has no access mode.
    switch (mode_acces) {
        case 1:
            return CardReaderAccessMode::Full_PCSC;
        case 2:
            return CardReaderAccessMode::GALSS_PCSC;
        case 3:
            return CardReaderAccessMode::GALSS_TL;
        case 4:
            return CardReaderAccessMode::GALSS_RAC;
        default:
            return std::nullopt;
    }
}

CardReaderInfo InfosLecteur::toCardReaderInfo() const {
    // Without a zero byte the name takes all 256 bytes. They are also kept raw, because
    // Lec_InitLecteurs sends them back.
    const auto* end = std::find(std::begin(nom_ressource), std::end(nom_ressource), 0);
    CardReaderInfo r;
    r.nomRessource.assign(std::begin(nom_ressource), end);
    r.name = mivora::support::validUtf8(std::string_view(
        reinterpret_cast<const char*>(r.nomRessource.data()), r.nomRessource.size()));
    r.readerType = getReaderType();
    // A type_carte of 7 gives no reader type, yet counts as a card present.
    r.cardPresent = type_carte != 0;
    r.modeAcces = getAccessMode();
    return r;
}

}  // namespace mivora::vitale::internal
