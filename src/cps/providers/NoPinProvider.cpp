/*
 * Gives no PIN and turns error messages into exceptions: showError searches the text for known
 * error names and throws for the first match, so the order of the tests matters.
 */
#include "cps/providers/NoPinProvider.hpp"

#include "cps/CpsExceptions.hpp"
#include "support/Log.hpp"

namespace mivora::cps::providers {

NoPinProvider::NoPinProvider() { support::log().debug("noPinProvider"); }

std::optional<support::SecretText> NoPinProvider::getPin() {
    support::log().debug("getPin() : null");
    return std::nullopt;
}

void NoPinProvider::showError(std::string_view message) {
    support::log().debug("showError() : {}", message);
    // "NO_PIN_ERROR" holds "PIN_ERROR": test it first.
    if (message.find("NO_PIN_ERROR") != std::string_view::npos) throw CpsExceptions::NoPin();
    if (message.find("PIN_ERROR") != std::string_view::npos) throw CpsExceptions::BadPin();
    if (message.find("NO_CARD") != std::string_view::npos) throw CpsExceptions::CardNotFound();
    // Can come after the PIN_ERROR test, as "PIN_LOCKED_ERROR" does not contain "PIN_ERROR".
    if (message.find("PIN_LOCKED_ERROR") != std::string_view::npos)
        throw CpsExceptions::PinLocked();
}

}  // namespace mivora::cps::providers
