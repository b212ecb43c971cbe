/*
 * Answers PIN requests without a desktop by logging and cancelling.
 */
#include "cps/providers/HeadlessPinProvider.hpp"

#include "cps/CpsExceptions.hpp"
#include "support/Log.hpp"

namespace mivora::cps::providers {

std::optional<support::SecretText> HeadlessPinProvider::getPin() {
    support::log().info("No desktop to ask for the CPS PIN: cancelled");
    // Thrown instead of returning nullopt, so that the caller sees a cancellation, not a missing
    // PIN.
    throw CancelException();
}

void HeadlessPinProvider::showError(std::string_view message) {
    support::log().info("CPS: {}", message);
}

}  // namespace mivora::cps::providers
