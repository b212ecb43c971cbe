#include "desktop/qt/QtTray.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>
#include <algorithm>

namespace mivora::desktop::qt {

namespace {

/// On an X11 tray each icon is a small window of Qt's (QSystemTrayIconSys), which opens the
/// context menu at the press of the right button; the release would then pick an entry or close
/// the menu. One filter for all icons keeps right-button presses from those windows, and opens,
/// at the release over the icon that took the press, that icon's menu. The icon is told by the
/// place on the screen that Qt reports for it.
class ReleaseRouter final : public QObject {
  public:
    static ReleaseRouter& instance() {
        static auto* router = [] {
            auto* r = new ReleaseRouter(qApp);
            qApp->installEventFilter(r);
            return r;
        }();
        return *router;
    }

    void add(QtTray* tray) { trays_.push_back(tray); }
    void forget(const QtTray* tray) {
        std::erase(trays_, tray);
        if (pressed_ == tray) pressed_ = nullptr;
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if ((type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick &&
             type != QEvent::MouseButtonRelease) ||
            watched->metaObject()->className() != QByteArray("QSystemTrayIconSys") ||
            static_cast<QMouseEvent*>(event)->button() != Qt::RightButton) {
            return QObject::eventFilter(watched, event);
        }
        const QPoint at = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        QtTray* hit = trayAt(at);
        if (type != QEvent::MouseButtonRelease) {
            // A quick second press comes as a double click: it counts as a press.
            pressed_ = hit;
            return true;
        }
        QPointer<QtTray> tray = pressed_;
        pressed_ = nullptr;
        // A press dragged off the icon and released elsewhere opens nothing.
        if (!tray.isNull() && tray == hit && tray->icon().isVisible()) tray->openMenuAt(at);
        return true;
    }

  private:
    using QObject::QObject;

    [[nodiscard]] QtTray* trayAt(const QPoint& at) const {
        for (auto* tray : trays_)
            if (tray->icon().isVisible() && tray->icon().geometry().contains(at)) return tray;
        return nullptr;
    }

    std::vector<QtTray*> trays_;
    QPointer<QtTray> pressed_;
};

}  // namespace

QtTray::QtTray(const QString& title, const QImage& picture, const std::vector<TrayEntry>& entries,
               std::function<void()> onActivated) {
    icon_.setIcon(QIcon(QPixmap::fromImage(
        picture.scaled(48, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation))));
    icon_.setToolTip(title);
    for (const auto& e : entries) {
        if (e.separator) {
            menu_.addSeparator();
            continue;
        }
        QAction* action = menu_.addAction(e.text);
        if (e.font) action->setFont(*e.font);
        if (e.action) connect(action, &QAction::triggered, this, [f = e.action] { f(); });
    }
    // The menu is the icon's before it shows: a StatusNotifierItem host reads it at once.
    icon_.setContextMenu(&menu_);
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        ReleaseRouter::instance().add(this);
    connect(&icon_, &QSystemTrayIcon::activated, this,
            [this, onActivated = std::move(onActivated)](auto reason) {
                if (reason != QSystemTrayIcon::Context) {
                    if (onActivated) onActivated();
                } else {
                    // A StatusNotifierItem host that asks the icon to show its menu itself.
                    openMenuAt(QCursor::pos());
                }
            });
}

QtTray::~QtTray() {
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        ReleaseRouter::instance().forget(this);
    icon_.hide();
}

void QtTray::remove() {
    menu_.hide();
    icon_.hide();
}

void QtTray::openMenuAt(const QPoint& position) { menu_.popup(position); }

}  // namespace mivora::desktop::qt
