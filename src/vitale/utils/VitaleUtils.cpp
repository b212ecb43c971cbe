/*
 * Formats values for display: a birth date with slashes, taken from the record that getNaissance
 * stores or derives, and a message as window markup. Both functions are static and keep no state.
 */
#include "vitale/utils/VitaleUtils.hpp"

namespace mivora::vitale::utils {

std::optional<std::string> VitaleUtils::getDateNaissance(
    const model::data::TAsnIdentification& identity) {
    const auto naissance = identity.getNaissance();
    if (!naissance) return std::string();
    const auto& date = naissance->date;
    const auto& enCarte = naissance->dateEnCarte;
    // For example "01021980" becomes "01/02/1980".
    if (date && date->size() == 8)
        return date->substr(0, 2) + "/" + date->substr(2, 2) + "/" + date->substr(4, 4);
    // The card date has its year first, so the pieces are taken from the back: "800201" becomes
    // "01/02/80".
    if (enCarte && enCarte->size() == 6)
        return enCarte->substr(4, 2) + "/" + enCarte->substr(2, 2) + "/" + enCarte->substr(0, 2);
    // An empty date counts as missing and gives way to the card date.
    if (date && !date->empty()) return date;
    return enCarte;
}

std::string VitaleUtils::formatToHtml(const std::string& message) {
    std::string out = "<html>";
    for (char c : message) {
        if (c == '\n')
            out += "<br/>";
        else
            out += c;
    }
    return out + "</html>";
}

}  // namespace mivora::vitale::utils
