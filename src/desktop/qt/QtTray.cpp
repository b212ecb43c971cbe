#include "desktop/qt/QtTray.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>
#include <iterator>
#include <map>

namespace mivora::desktop::qt {

namespace {

/// The X11 tray reports a right-button press as a context activation of the icon that was hit,
/// but opening the menu on the press would let the release pick or close it. One filter for all
/// icons opens, on the release over an icon's window, the menu of the icon that took the press.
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

    /// The icon whose window took the last right-button press.
    void pressed(QtTray* tray) {
        pressed_ = tray;
        if (lastPress_ != nullptr) owners_[lastPress_] = tray;
    }
    void forget(const QtTray* tray) {
        if (pressed_ == tray) pressed_ = nullptr;
        for (auto it = owners_.begin(); it != owners_.end();)
            it = (it->second == tray) ? owners_.erase(it) : std::next(it);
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
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (type == QEvent::MouseButtonPress) {
            lastPress_ = watched;  // the icon's activation follows and names its tray
            return QObject::eventFilter(watched, event);
        }
        if (type == QEvent::MouseButtonDblClick) {
            // A quick second click comes as a double click, which activates nothing.
            const auto owner = owners_.find(watched);
            if (owner != owners_.end()) pressed_ = owner->second;
            return QObject::eventFilter(watched, event);
        }
        if (pressed_.isNull()) return QObject::eventFilter(watched, event);
        QPointer<QtTray> tray = pressed_;
        pressed_ = nullptr;
        // A press dragged off the icon and released elsewhere opens nothing.
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget != nullptr && widget->rect().contains(mouse->position().toPoint()) &&
            tray->icon().isVisible()) {
            tray->openMenuAt(mouse->globalPosition().toPoint());
        }
        return true;
    }

  private:
    using QObject::QObject;
    QPointer<QtTray> pressed_;
    QObject* lastPress_ = nullptr;
    std::map<QObject*, QPointer<QtTray>> owners_;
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
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    if (x11) ReleaseRouter::instance();
    connect(&icon_, &QSystemTrayIcon::activated, this,
            [this, x11, onActivated = std::move(onActivated)](auto reason) {
                if (reason != QSystemTrayIcon::Context) {
                    if (onActivated) onActivated();
                } else if (x11) {
                    ReleaseRouter::instance().pressed(this);
                } else {
                    openMenuAt(QCursor::pos());
                }
            });
}

QtTray::~QtTray() {
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        ReleaseRouter::instance().forget(this);
    icon_.hide();
}

bool QtTray::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtTray::remove() {
    menu_.hide();
    icon_.hide();
}

void QtTray::openMenuAt(const QPoint& position) { menu_.popup(position); }

}  // namespace mivora::desktop::qt
