/*
 * Implements both card windows in one class for a machine without a display, logging each request
 * and returning the cancel value straight away. The markup arrives ready made and is logged
 * unchanged.
 */
#include "vitale/providers/CardWindows.hpp"

#include "support/Log.hpp"

namespace mivora::vitale::providers {

std::optional<std::string> HeadlessCardWindows::getPin(const std::optional<std::string>& message) {
    support::log().info("No desktop for the PIN request ({}): cancelled", message.value_or(""));
    return std::nullopt;
}

std::optional<std::int32_t> HeadlessCardWindows::selectBeneficiaire(
    const std::vector<model::data::TAsnBeneficiaire>& listeBenef) {
    support::log().info("No desktop for the choice among {} beneficiaries: cancelled",
                        listeBenef.size());
    return std::nullopt;
}

// Both base windows declare setReaders; this one override serves the two and has nothing to
// refresh.
void HeadlessCardWindows::setReaders(const std::vector<model::CardReaderInfo>&) {}

void HeadlessCardWindows::showError(const std::string& markup, model::CardType) {
    support::log().warn("{}", markup);
}

// Also overrides the method of both windows, so either one answers a wait with cancel.
bool HeadlessCardWindows::waitUserAction(const std::string& markup, model::CardType) {
    support::log().info("No desktop for the request {}: cancelled", markup);
    return false;
}

}  // namespace mivora::vitale::providers
