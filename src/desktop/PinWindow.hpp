#pragma once
#include <optional>
#include <string>
#include <vector>

#include "desktop/DesktopTypes.hpp"
#include "support/SecretText.hpp"

namespace mivora::desktop {

/// The CPS side's PIN window. The questions block the calling thread (the command worker)
/// until the user answers; they are never called on the event thread.
class PinWindow {
  public:
    virtual ~PinWindow() = default;

    /// Shows the message with the inputs prepared from the readers; returns at once. An empty
    /// message shows nothing.
    virtual void showError(const std::string& message, const ReaderAccess& readers) = 0;
    /// Asks for the PIN; nothing when the user cancels.
    virtual std::optional<support::SecretText> getPin(const ReaderAccess& readers) = 0;
    /// Lets the user choose one of the activity entries; -1 when the user cancels.
    virtual int selectActivity(const std::vector<std::string>& activities) = 0;
};

}  // namespace mivora::desktop
