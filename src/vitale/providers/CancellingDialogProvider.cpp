/*
 * Answers the dialog interface without asking anyone: questions return nullopt or false, the
 * values for a cancel, and their texts go to the log. Error and wait messages pass through
 * VitaleUtils::formatToHtml first, so the log holds their window markup. Nothing here waits or
 * keeps state.
 */
#include "vitale/providers/CancellingDialogProvider.hpp"

#include "support/Log.hpp"
#include "vitale/utils/VitaleUtils.hpp"

namespace mivora::vitale::providers {

using utils::VitaleUtils;

std::optional<support::SecretText> CancellingDialogProvider::getPin(
    const std::optional<std::string>& message) {
    // An absent message is logged as empty parentheses.
    support::log().info("No desktop for the PIN request ({}): cancelled", message.value_or(""));
    return std::nullopt;
}

std::optional<std::int32_t> CancellingDialogProvider::selectBeneficiaire(
    const std::vector<model::data::TAsnBeneficiaire>& listeBenef) {
    support::log().info("No desktop for the choice among {} beneficiaries: cancelled",
                        listeBenef.size());
    return std::nullopt;
}

// There is no window to list the readers in, so the call does nothing.
void CancellingDialogProvider::setReaders(const std::vector<model::CardReaderInfo>&) {}

void CancellingDialogProvider::showError(const std::string& message, model::CardType) {
    support::log().warn("{}", VitaleUtils::formatToHtml(message));
}

bool CancellingDialogProvider::waitUserAction(const std::string& message, model::CardType) {
    support::log().info("No desktop for the request {}: cancelled",
                        VitaleUtils::formatToHtml(message));
    return false;
}

}  // namespace mivora::vitale::providers
