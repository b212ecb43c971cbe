#pragma once

namespace mivora::desktop {

/// What the agent needs of the workstation's desktop. The core never sees a toolkit; the
/// headless implementation serves machines without a display.
class Desktop {
  public:
    virtual ~Desktop() = default;

    /// Whether the desktop has a notification area.
    [[nodiscard]] virtual bool trayAvailable() const = 0;
    /// Removes every notification-area icon of this process; returns at once and never throws,
    /// also when there is no notification area.
    virtual void removeTrayIcons() noexcept = 0;

    /// Runs the desktop's event loop on the calling (main) thread until quit().
    virtual void run() = 0;
    /// Ends run(); callable from any thread, also before run().
    virtual void quit() = 0;
};

}  // namespace mivora::desktop
