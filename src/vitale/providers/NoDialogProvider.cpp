/*
 * Serves runs without a user: a choice gets a fixed position, and showing an error or waiting for
 * an action becomes a VitaleException. The two exceptions carry different codes, so a caller can
 * tell them apart.
 */
#include "vitale/providers/NoDialogProvider.hpp"

#include "support/Log.hpp"
#include "vitale/VitaleException.hpp"

namespace mivora::vitale::providers {

using model::CodeErreur;

NoDialogProvider::NoDialogProvider() { support::log().debug("noPinProvider"); }

std::optional<support::SecretText> NoDialogProvider::getPin(const std::optional<std::string>&) {
    return std::nullopt;
}

std::optional<std::int32_t> NoDialogProvider::selectBeneficiaire(
    const std::vector<model::data::TAsnBeneficiaire>&) {
    // Stays at its initial 0, as nothing in the class changes it; the list is not examined.
    return selectedBeneficiaire_;
}

void NoDialogProvider::setReaders(const std::vector<model::CardReaderInfo>&) {}

void NoDialogProvider::showError(const std::string& message, model::CardType) {
    throw VitaleException("VITALE : " + message, CodeErreur::ERR_INCONNUE);
}

bool NoDialogProvider::waitUserAction(const std::string& message, model::CardType) {
    // No one could end the wait, so it fails at once and never returns a value.
    throw VitaleException(message, CodeErreur::ERR_CARTE_ABSENTE);
}

}  // namespace mivora::vitale::providers
