#pragma once
#include <optional>

#include "desktop/DesktopTypes.hpp"

namespace mivora::desktop {

/// The notification area: icons, each with its own menu.
class Tray {
  public:
    virtual ~Tray() = default;

    /// Whether the desktop has a notification area.
    [[nodiscard]] virtual bool available() const = 0;
    /// Puts an icon in the notification area; nothing when the area refuses it.
    virtual std::optional<TrayIconId> addIcon(TrayIcon icon) = 0;
    /// Takes one icon out; an unknown id is ignored.
    virtual void removeIcon(TrayIconId id) = 0;
    /// Removes every notification-area icon of this process; returns at once and never throws,
    /// also when there is no notification area.
    virtual void removeIcons() noexcept = 0;
};

}  // namespace mivora::desktop
