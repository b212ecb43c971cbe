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

/// The notification-area icon and its menu. On an X11 tray (XEmbed) the menu opens at the
/// release of the right button over the icon; a StatusNotifierItem host is given the menu
/// itself (over dbusmenu) and shows it as its desktop does.
class QtTray final : public QObject {
  public:
    /// onActivated runs when the icon itself is activated (not by the right button).
    QtTray(const QString& title, const QImage& picture, const std::vector<TrayEntry>& entries,
           std::function<void()> onActivated = {});
    ~QtTray() override;

    /// Takes the icon out.
    void remove();
    /// Opens the menu with its top-left corner at a screen position.
    void openMenuAt(const QPoint& position);

    [[nodiscard]] QMenu& menu() { return menu_; }
    [[nodiscard]] QSystemTrayIcon& icon() { return icon_; }

  private:
    // Before the icon, which refers to it: the icon goes first.
    QMenu menu_;
    QSystemTrayIcon icon_;
};

}  // namespace mivora::desktop::qt
