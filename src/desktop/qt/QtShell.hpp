#pragma once
#include <atomic>
#include <map>
#include <memory>

#include "desktop/DesktopTypes.hpp"

namespace mivora::desktop::qt {

/// The notification-area icons and the standard boxes of the Qt desktop. Everything but
/// reserveTrayIcon() runs on the event thread.
class QtTray;

class QtShell {
  public:
    QtShell();
    ~QtShell();
    QtShell(const QtShell&) = delete;
    QtShell& operator=(const QtShell&) = delete;

    /// A fresh icon id; any thread.
    [[nodiscard]] TrayIconId reserveTrayIcon() { return next_++; }
    void addTrayIcon(TrayIconId id, TrayIcon icon);
    void removeTrayIcon(TrayIconId id);
    void removeTrayIcons();
    void showMessage(const MessageBox& box);

  private:
    std::atomic<TrayIconId> next_{1};
    std::map<TrayIconId, std::unique_ptr<QtTray>> icons_;
};

}  // namespace mivora::desktop::qt
