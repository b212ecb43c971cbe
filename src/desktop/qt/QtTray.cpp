#include "desktop/qt/QtTray.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMouseEvent>

namespace mivora::desktop::qt {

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
    // The X11 tray reports presses only; its icon widget's release is watched instead.
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    if (x11) qApp->installEventFilter(this);
    connect(&icon_, &QSystemTrayIcon::activated, this,
            [this, x11, onActivated = std::move(onActivated)](auto reason) {
                if (reason != QSystemTrayIcon::Context) {
                    if (onActivated) onActivated();
                } else if (!x11) {
                    openMenuAt(QCursor::pos());
                }
            });
}

QtTray::~QtTray() {
    qApp->removeEventFilter(this);
    icon_.hide();
}

bool QtTray::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtTray::remove() {
    menu_.hide();
    icon_.hide();
}

void QtTray::openMenuAt(const QPoint& position) { menu_.popup(position); }

bool QtTray::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease && icon_.isVisible() &&
        watched->metaObject()->className() == QByteArray("QSystemTrayIconSys")) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::RightButton) {
            openMenuAt(mouse->globalPosition().toPoint());
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace mivora::desktop::qt
