/*
 * Stands in for dialog windows: questions are logged and answered at once with nullopt or false,
 * and errors are logged as warnings. showError and waitUserAction pass their message through
 * formatToHtml, while getPin logs its message as given.
 */
#include "vitale/providers/DialogProviderPopup.hpp"

#include "support/Log.hpp"

namespace mivora::vitale::providers {

// Working byte by byte suits UTF-8, where no byte of a multi-byte character equals a line feed. A
// carriage return is copied, so CR LF leaves the CR in front of the break; an empty message gives
// just the two outer tags.
std::string DialogProviderPopup::formatToHtml(const std::string& message) {
    std::string out = "<html>";
    for (char c : message) {
        if (c == '\n')
            out += "<br/>";
        else
            out += c;
    }
    return out + "</html>";
}

std::optional<support::SecretText> DialogProviderPopup::getPin(
    const std::optional<std::string>& message) {
    support::log().info("No desktop for the PIN request ({}): cancelled", message.value_or(""));
    return std::nullopt;
}

std::optional<std::int32_t> DialogProviderPopup::selectBeneficiaire(
    const std::vector<model::data::TAsnBeneficiaire>& listeBenef) {
    support::log().info("No desktop for the choice among {} beneficiaries: cancelled",
                        listeBenef.size());
    return std::nullopt;
}

void DialogProviderPopup::setReaders(const std::vector<model::CardReaderInfo>&) {}

void DialogProviderPopup::showError(const std::string& message, model::CardType) {
    support::log().warn("{}", formatToHtml(message));
}

bool DialogProviderPopup::waitUserAction(const std::string& message, model::CardType) {
    support::log().info("No desktop for the request {}: cancelled", formatToHtml(message));
    // The cancel answer, given without any wait.
    return false;
}

}  // namespace mivora::vitale::providers
