#pragma once
#include <QFont>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <optional>
#include <vector>

namespace mivora::desktop::qt {

/// One line of the tray menu: an entry with its action, or a separator. An entry without font
/// keeps the toolkit's menu font.
struct TrayEntry {
    bool separator = false;
    QString text;
    std::optional<QFont> font;
    std::function<void()> action;
};

/// The notification-area icon and its menu, opened by the release of the right button.
class QtTray final : public QObject {
  public:
    /// onActivated runs when the icon itself is activated (not by the right button).
    QtTray(const QString& title, const QImage& picture, const std::vector<TrayEntry>& entries,
           std::function<void()> onActivated = {});
    ~QtTray() override;

    /// Whether the desktop has a notification area.
    [[nodiscard]] static bool available();
    /// Takes the icon out.
    void remove();
    /// Opens the menu with its top-left corner at a screen position.
    void openMenuAt(const QPoint& position);

    [[nodiscard]] QMenu& menu() { return menu_; }
    [[nodiscard]] QSystemTrayIcon& icon() { return icon_; }

  private:
    QSystemTrayIcon icon_;
    QMenu menu_;
};

}  // namespace mivora::desktop::qt
