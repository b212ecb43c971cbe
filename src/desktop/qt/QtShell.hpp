#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "desktop/DesktopTypes.hpp"
#include "desktop/Tray.hpp"

namespace mivora::desktop::qt {

class QtTray;
class TrayArea;

/// The notification-area icons and the standard boxes of the Qt desktop. Everything but
/// reserveTrayIcon() runs on the event thread. Icons added while the display has no notification
/// area wait for one, and go in, in their order, when it appears.
class QtShell {
  public:
    QtShell();
    ~QtShell();
    QtShell(const QtShell&) = delete;
    QtShell& operator=(const QtShell&) = delete;

    /// A fresh icon id; any thread.
    [[nodiscard]] TrayIconId reserveTrayIcon() { return next_++; }
    /// Whether the display has a notification area now.
    [[nodiscard]] bool trayAreaPresent() const;
    /// Why it has none, for the log.
    [[nodiscard]] std::string trayAreaMissing() const;
    void addTrayIcon(TrayIconId id, TrayIcon icon);
    void removeTrayIcon(TrayIconId id);
    /// Takes every icon out, each followed by `taken` with its tooltip; an icon still waiting for
    /// an area is dropped without it.
    void removeTrayIcons(const Tray::IconTaken& taken);
    void showMessage(const MessageBox& box);

  private:
    struct Icon {
        TrayIcon icon;
        // Made once the display has a notification area.
        std::unique_ptr<QtTray> tray;
    };
    void makeTray(Icon& icon);
    void onAreaAppeared();

    std::atomic<TrayIconId> next_{1};
    std::map<TrayIconId, Icon> icons_;
    // Qt's icons have been made: Qt itself follows the area from then on.
    bool traysMade_ = false;
    std::unique_ptr<TrayArea> area_;
};

}  // namespace mivora::desktop::qt
