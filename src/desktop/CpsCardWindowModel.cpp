/*
 * Turns PIN and card requests into window state and blocks the asking thread until the event
 * thread answers. A question first goes through ask, which opens it and draws the window under the
 * shared lock, then through wait, which holds no lock so that onValidate or onCancel can take it.
 * Messages and reader lists go through update and do not wait.
 */
#include "desktop/CpsCardWindowModel.hpp"

#include "desktop/VitaleCardWindowModel.hpp"

namespace mivora::desktop {

std::optional<support::SecretText> CpsCardWindowModel::getPin(
    const std::optional<std::string>& message) {
    auto answer = ask([&](CardWindowState& s) {
        s.message = message.value_or("");
        ++s.pinClears;
        s.pinRow = true;
    });
    auto given = wait(answer);
    // Cancelling delivers a default answer, whose validated flag is false, and so ends here as no
    // PIN.
    if (!given.validated || !given.pin) return std::nullopt;
    return std::move(given.pin);
}

bool CpsCardWindowModel::waitUserAction(const std::string& markup) {
    auto answer = ask([&](CardWindowState& s) {
        s.readerRow = false;
        s.pinRow = false;
        ++s.pinClears;
        s.message = markup;
    });
    return wait(answer).validated;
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
        // An empty list leaves the PIN row as it was; it does not hide it.
        if (!readers.empty()) s.pinRow = true;
        chosen = fillReaders(s, readers, [](const ReaderEntry& r) { return !r.cpsCard; });
    });
    return chosen;
}

void CpsCardWindowModel::onValidate(support::SecretText pin) {
    std::lock_guard lock(lock_);
    // While the PIN row is shown, an empty PIN only changes the message: the question stays open
    // and the asker keeps waiting. With the row hidden, as waitUserAction leaves it, an empty PIN
    // is a plain confirmation.
    if (state_.pinRow && pin.empty()) {
        state_.message = typePin;
        redraw();
        return;
    }
    // Only an asker takes the PIN; else it is wiped here.
    CpsCardWindowAnswer given{true, std::nullopt};
    if (questionOpen()) given.pin = std::move(pin);
    state_.message.clear();
    // False hides the window without counting a release, unlike onCancel, which passes true.
    answer(std::move(given), false);
}

}  // namespace mivora::desktop
