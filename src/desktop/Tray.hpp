#pragma once
#include <functional>
#include <optional>
#include <string>

#include "desktop/DesktopTypes.hpp"

namespace mivora::desktop {

/// The notification area: icons, each with its own menu.
class Tray {
  public:
    /// Runs for each icon taken out, with the icon's tooltip.
    using IconTaken = std::function<void(const std::string& tooltip)>;

    virtual ~Tray() = default;

    /// Whether the desktop has a notification area now.
    [[nodiscard]] virtual bool available() const = 0;
    /// Why there is no notification area; empty when there is one.
    [[nodiscard]] virtual std::string absence() const = 0;
    /// Puts an icon in the notification area, at once or, on a display whose area is not there
    /// yet, when one appears; nothing when the desktop can have none.
    virtual std::optional<TrayIconId> addIcon(TrayIcon icon) = 0;
    /// Takes one icon out; an unknown id is ignored.
    virtual void removeIcon(TrayIconId id) = 0;
    /// Removes every notification-area icon of this process, each followed by `taken` (on the
    /// event thread); returns at once and never throws, also when there is no notification area.
    virtual void removeIcons(IconTaken taken) noexcept = 0;
};

}  // namespace mivora::desktop
