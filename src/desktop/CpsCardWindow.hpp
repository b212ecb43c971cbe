#pragma once
#include <optional>
#include <string>
#include <vector>

#include "desktop/DesktopTypes.hpp"
#include "support/SecretText.hpp"

namespace mivora::desktop {

/// The Vitale side's health professional card window. The questions block the calling thread
/// until the user answers; they are never called on the event thread.
class CpsCardWindow {
  public:
    virtual ~CpsCardWindow() = default;

    /// Asks for the PIN under the message; nothing when the user cancels; never an empty PIN.
    virtual std::optional<support::SecretText> getPin(
        const std::optional<std::string>& message) = 0;
    /// Shows the request and waits: true for "Valider", false for "Annuler".
    virtual bool waitUserAction(const std::string& markup) = 0;
    /// Shows the message (simple markup) and returns at once.
    virtual void showError(const std::string& markup) = 0;
    /// Refills the window's reader list; the reader to report to the card side, if any.
    virtual std::optional<std::string> setReaders(const std::vector<ReaderEntry>& readers) = 0;
};

}  // namespace mivora::desktop
