#include "desktop/CpsCardWindowModel.hpp"

#include "desktop/SecretText.hpp"
#include "desktop/VitaleCardWindowModel.hpp"

namespace mivora::desktop {

std::optional<std::string> CpsCardWindowModel::getPin(const std::optional<std::string>& message) {
    auto answer = ask([&](CardWindowState& s) {
        s.message = message.value_or("");
        ++s.pinClears;
        s.pinRow = true;
    });
    auto given = wait(answer);
    if (!given.validated || !given.pin) return std::nullopt;
    std::optional<std::string> pin(*given.pin);
    wipe(*given.pin);
    return pin;
}

bool CpsCardWindowModel::waitUserAction(const std::string& markup) {
    auto answer = ask([&](CardWindowState& s) {
        s.readerRow = false;
        s.pinRow = false;
        ++s.pinClears;
        s.message = markup;
    });
    auto given = wait(answer);
    if (given.pin) wipe(*given.pin);
    return given.validated;
}

void CpsCardWindowModel::showError(const std::string& markup) {
    update([&](CardWindowState& s) {
        s.shown = true;
        s.readerRow = false;
        s.pinRow = false;
        s.message = markup;
    });
}

std::optional<std::string> CpsCardWindowModel::setReaders(const std::vector<ReaderEntry>& readers) {
    std::optional<std::string> chosen;
    update([&](CardWindowState& s) {
        if (!readers.empty()) s.pinRow = true;
        chosen = fillReaders(s, readers, [](const ReaderEntry& r) { return !r.cpsCard; });
    });
    return chosen;
}

void CpsCardWindowModel::onValidate(std::string pin) {
    std::lock_guard lock(lock_);
    if (state_.pinRow && pin.empty()) {
        state_.message = typePin;
        redraw();
        return;
    }
    // The PIN leaves the typed buffer only for an asker that takes it.
    CpsCardWindowAnswer given{true, questionOpen() ? std::make_unique<std::string>(pin) : nullptr};
    wipe(pin);
    state_.message.clear();
    answer(std::move(given), false);
}

}  // namespace mivora::desktop
