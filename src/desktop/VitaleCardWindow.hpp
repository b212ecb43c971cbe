#pragma once
#include <optional>
#include <string>
#include <vector>

#include "desktop/DesktopTypes.hpp"

namespace mivora::desktop {

/// The Vitale side's patient card window. The questions block the calling thread until the
/// user answers; they are never called on the event thread.
class VitaleCardWindow {
  public:
    virtual ~VitaleCardWindow() = default;

    /// Shows the message (simple markup) and returns at once.
    virtual void showError(const std::string& markup) = 0;
    /// Shows the request and waits: true for "Valider", false for "Annuler".
    virtual bool waitUserAction(const std::string& markup) = 0;
    /// The position of the chosen entry; nothing when the user cancels.
    virtual std::optional<int> selectBeneficiaire(const std::vector<std::string>& entries) = 0;
    /// Refills the window's reader list; the reader to report to the card side, if any.
    virtual std::optional<std::string> setReaders(const std::vector<ReaderEntry>& readers) = 0;
};

}  // namespace mivora::desktop
