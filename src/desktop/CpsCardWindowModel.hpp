#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/CardWindowModel.hpp"
#include "desktop/CpsCardWindow.hpp"
#include "desktop/DesktopTypes.hpp"
#include "support/SecretText.hpp"

namespace mivora::desktop {

struct CpsCardWindowAnswer {
    bool validated = false;
    std::optional<support::SecretText> pin;
};

/// The Vitale side's CPS card window, without toolkit: the PIN request and the card requests.
/// The asking thread calls the questions; the event thread calls the on...() handlers.
class CpsCardWindowModel final : public CardWindowModel<CpsCardWindowModel, CpsCardWindowAnswer>,
                                 public CpsCardWindow {
  public:
    CpsCardWindowModel(CardWindowView& view, std::function<void()> exit)
        : CardWindowModel(view, std::move(exit)) {}

    /// The PIN typed (never empty); nothing for "Annuler". Blocks until answered.
    [[nodiscard]] std::optional<support::SecretText> getPin(
        const std::optional<std::string>& message) override;
    /// True for "Valider", false for "Annuler" or a close request. Blocks until answered.
    [[nodiscard]] bool waitUserAction(const std::string& markup) override;
    /// Shows the message; returns at once.
    void showError(const std::string& markup) override;
    /// Refills the (hidden) reader list; the reader to report to the card side, if any.
    std::optional<std::string> setReaders(const std::vector<ReaderEntry>& readers) override;

    /// "Valider" or Enter in the PIN field, with the field's characters.
    void onValidate(support::SecretText pin);

    static constexpr const char* typePin = "Veuillez saisir un code pin.";
};

}  // namespace mivora::desktop
