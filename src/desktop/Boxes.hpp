#pragma once
#include <optional>

#include "desktop/DesktopTypes.hpp"
#include "desktop/ShellTypes.hpp"

namespace mivora::desktop {

/// The standard boxes and the shell's own boxes.
class Boxes {
  public:
    virtual ~Boxes() = default;

    /// A box the user closes; returns at once (not modal).
    virtual void showMessage(const MessageBox& box) = 0;

    // The shell's boxes: nothing without a display.

    /// The About box; returns at once (not modal).
    virtual void showRichMessage(const RichMessage& box) { (void)box; }
    /// The proxy form in the "Configuration" OK/Cancel dialog; the fields on OK, nothing on
    /// Cancel or close. Runs on the event thread (the caller waits). Like every shell box it
    /// blocks no other window: a card window shown meanwhile takes input.
    virtual std::optional<ProxyFields> askProxy(const ProxyFields& current) {
        (void)current;
        return std::nullopt;
    }
    /// The "Diagnostique" box; returns when it is closed. Runs on the event thread.
    virtual void showDiagnosis(const DiagnosisView& view) { (void)view; }
};

}  // namespace mivora::desktop
