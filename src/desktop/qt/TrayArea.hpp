#pragma once
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

class QDBusServiceWatcher;

namespace mivora::desktop::qt {

/// Whether the display has a notification area, and the moment one appears: a StatusNotifierItem
/// host on the session bus (KDE Plasma, XFCE, GNOME's AppIndicator) or, on X11, a system tray
/// manager (XEmbed). Qt settles which of the two its icons use when it makes its first one, and
/// keeps that for the whole process, so no icon is made (nor Qt's own tray check run) before an
/// area is there. On the event thread only.
class TrayArea final {
  public:
    /// `appeared` runs on the event thread when an area may have come.
    explicit TrayArea(std::function<void()> appeared);
    ~TrayArea();
    TrayArea(const TrayArea&) = delete;
    TrayArea& operator=(const TrayArea&) = delete;

    /// A StatusNotifierWatcher on the session bus with a host registered.
    [[nodiscard]] bool statusNotifierHost() const;
    /// An X11 system tray manager owns the screen's tray selection.
    [[nodiscard]] bool systemTray() const;
    [[nodiscard]] bool present() const { return statusNotifierHost() || systemTray(); }
    /// What is missing, in a few words, for the log.
    [[nodiscard]] const std::string& missing() const { return missing_; }

  private:
    class ManagerFilter;

    std::function<void()> appeared_;
    std::string missing_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
    // The watcher's D-Bus signal needs a slot to land on: this timer's start() is one, and its
    // timeout tells.
    QTimer hostRegistered_;
    std::unique_ptr<ManagerFilter> managerFilter_;
};

}  // namespace mivora::desktop::qt
