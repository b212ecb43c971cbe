#pragma once
#include <functional>

#include "desktop/Boxes.hpp"
#include "desktop/CpsCardWindow.hpp"
#include "desktop/EventLoop.hpp"
#include "desktop/PinWindow.hpp"
#include "desktop/Tray.hpp"
#include "desktop/VitaleCardWindow.hpp"

namespace mivora::desktop {

/// What a close request on a card window runs once the window has answered "Annuler"; handed to
/// the desktop by whoever opens it (the agent: the end of the process). Empty: nothing more.
using CloseRequestAction = std::function<void()>;

/// What the agent needs of the workstation's desktop, handed out by part: the event loop, the
/// notification area, the boxes and the three card windows, with plain values in and out. The
/// core never sees a toolkit; the headless implementation serves machines without a display.
/// Each part lives as long as the desktop.
class Desktop {
  public:
    virtual ~Desktop() = default;

    [[nodiscard]] virtual EventLoop& eventLoop() = 0;
    [[nodiscard]] virtual Tray& tray() = 0;
    [[nodiscard]] virtual Boxes& boxes() = 0;
    [[nodiscard]] virtual PinWindow& pinWindow() = 0;
    [[nodiscard]] virtual VitaleCardWindow& vitaleCardWindow() = 0;
    [[nodiscard]] virtual CpsCardWindow& cpsCardWindow() = 0;

    /// Keeps the message that the PIN window shows until the person answers it (either button
    /// or a close request, which then does not end the process), running the event loop
    /// meanwhile; returns at once when nothing is shown. For a failed start, on the main thread.
    virtual void keepPinWindowUntilAnswered() {}
};

}  // namespace mivora::desktop
