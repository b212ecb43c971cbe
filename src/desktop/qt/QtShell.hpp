#pragma once
#include <QMenu>
#include <QSystemTrayIcon>
#include <atomic>
#include <map>
#include <memory>

#include "desktop/DesktopTypes.hpp"

namespace mivora::desktop::qt {

/// The notification-area icons and the standard boxes of the Qt desktop. Everything but
/// reserveTrayIcon() runs on the event thread.
class QtShell {
  public:
    QtShell();
    ~QtShell();
    QtShell(const QtShell&) = delete;
    QtShell& operator=(const QtShell&) = delete;

    [[nodiscard]] static bool trayAvailable();
    /// A fresh icon id; any thread.
    [[nodiscard]] TrayIconId reserveTrayIcon() { return next_++; }
    void addTrayIcon(TrayIconId id, TrayIcon icon);
    void removeTrayIcon(TrayIconId id);
    void removeTrayIcons();
    void showMessage(const MessageBox& box);
    bool confirm(const MessageBox& box);

  private:
    struct Icon {
        std::unique_ptr<QMenu> menu;
        std::unique_ptr<QSystemTrayIcon> icon;
    };
    std::atomic<TrayIconId> next_{1};
    std::map<TrayIconId, Icon> icons_;
};

}  // namespace mivora::desktop::qt
