/*
 * Finds out whether the display can hold a notification icon, and calls back when that may have
 * changed. Two kinds of area are followed side by side: a StatusNotifierItem host, asked over the
 * session bus, and an X11 system tray, known by the owner of a selection. The constructor sets up
 * a watch for each one within reach and builds the text that says what is missing. The callback
 * carries no answer and may come more than once, so its receiver has to ask again.
 */
#include "desktop/qt/TrayArea.hpp"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace mivora::desktop::qt {

namespace {
// Serves both as the bus name and as the interface name in the calls below.
const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
// A host that does not answer at once is taken for none: the event thread does not wait on it.
constexpr int busTimeoutMs = 2000;

// Null when Qt does not run on X11, as on Wayland. The connection stays Qt's and is not closed
// here.
xcb_connection_t* x11Connection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

// The 0 asks the server to create a missing atom, so the name has its atom even before a tray
// manager has started. The caller of xcb frees the reply; a failed request gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return found;
}

// The session bus, where its address is known: without one libdbus would try to start a bus of
// its own (dbus-launch), which a desktop with a notification area never needs.
bool sessionBusKnown() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime != nullptr && *runtime != '\0' &&
           std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

// The screen of DISPLAY (":0.1" is screen 1), whose tray selection the tray manager owns.
int screenNumber() {
    const char* display = std::getenv("DISPLAY");
    const char* colon = display != nullptr ? std::strrchr(display, ':') : nullptr;
    // Looked for after the last colon, so the dot in "a.b:0" does not count: that display has no
    // screen part and gives screen 0.
    const char* dot = colon != nullptr ? std::strchr(colon, '.') : nullptr;
    return dot != nullptr ? std::atoi(dot + 1) : 0;
}
}  // namespace

/// A tray manager that starts announces itself with a MANAGER message to the root window, which
/// Qt listens to.
class TrayArea::ManagerFilter final : public QAbstractNativeEventFilter {
  public:
    // Screen 1 gives the selection _NET_SYSTEM_TRAY_S1. Both atoms are fetched before the filter
    // is installed, so it has them from its first event.
    ManagerFilter(xcb_connection_t* connection, std::function<void()> appeared)
        : connection_(connection),
          selection_(atom(connection, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber()))),
          manager_(atom(connection, "MANAGER")),
          appeared_(std::move(appeared)) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    // The application object must still exist here; QtDesktop keeps it as its first member for
    // that.
    ~ManagerFilter() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    ManagerFilter(const ManagerFilter&) = delete;
    ManagerFilter& operator=(const ManagerFilter&) = delete;

    [[nodiscard]] bool owned() const {
        if (selection_ == XCB_ATOM_NONE) return false;
        auto* reply = xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
        const bool owned = reply != nullptr && reply->owner != XCB_WINDOW_NONE;
        std::free(reply);
        return owned;
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks an event sent by another client, as MANAGER messages are: 161 & 0x7F
        // gives 33, a client message. Without the mask they would be missed.
        if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
        const auto* m = static_cast<const xcb_client_message_event_t*>(message);
        // Managers of other selections send MANAGER too; the second value names the selection
        // taken.
        if (m->format == 32 && m->type == manager_ && m->data.data32[1] == selection_) {
            // Not from inside Qt's event handling: icons are made from here.
            QMetaObject::invokeMethod(QCoreApplication::instance(), appeared_,
                                      Qt::QueuedConnection);
        }
        // Qt must still see the event, as it follows the tray itself.
        return false;
    }

  private:
    xcb_connection_t* connection_;
    xcb_atom_t selection_;
    xcb_atom_t manager_;
    std::function<void()> appeared_;
};

TrayArea::TrayArea(std::function<void()> appeared) : appeared_(std::move(appeared)) {
    missing_ = "no session bus, hence no StatusNotifierItem host";
    // The order matters: sessionBus() connects, so it is reached only when an address is known.
    if (sessionBusKnown() && QDBusConnection::sessionBus().isConnected()) {
        auto bus = QDBusConnection::sessionBus();
        missing_ = "no StatusNotifierItem host on the session bus";
        // The watcher service may start before a host does. This callback can then find no area
        // yet, and the host's own signal below brings the next one.
        watcher_ = std::make_unique<QDBusServiceWatcher>(watcherService, bus,
                                                         QDBusServiceWatcher::WatchForRegistration);
        QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered,
                         [this] { appeared_(); });
        // The bus signal needs a slot to call, so it starts this zero-length timer, whose timeout
        // runs the callback from the event loop. Signals that come before it fires only restart it
        // and give one call.
        hostRegistered_.setSingleShot(true);
        hostRegistered_.setInterval(0);
        QObject::connect(&hostRegistered_, &QTimer::timeout, [this] { appeared_(); });
        bus.connect(watcherService, watcherPath, watcherService,
                    QStringLiteral("StatusNotifierHostRegistered"), &hostRegistered_,
                    SLOT(start()));
    }
    if (auto* x11 = x11Connection()) {
        managerFilter_ = std::make_unique<ManagerFilter>(x11, [this] { appeared_(); });
        // Added to either text above, since both kinds of area are then looked for.
        missing_ += ", and no system tray on the X display";
    }
}

TrayArea::~TrayArea() = default;

bool TrayArea::statusNotifierHost() const {
    if (!watcher_) return false;
    auto bus = QDBusConnection::sessionBus();
    // The service is looked up first, so the property is not asked of an absent one. A failed
    // lookup reads as false.
    if (!bus.isConnected() || bus.interface() == nullptr ||
        !bus.interface()->isServiceRegistered(watcherService).value())
        return false;
    auto ask = QDBusMessage::createMethodCall(watcherService, watcherPath,
                                              QStringLiteral("org.freedesktop.DBus.Properties"),
                                              QStringLiteral("Get"));
    ask << watcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    // Blocks the caller for up to 2000 ms. A timeout comes back as an error message, not a
    // ReplyMessage, and so counts as no host.
    const auto reply = bus.call(ask, QDBus::Block, busTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    // Get wraps the property in a variant, hence the two steps; a value of another type that does
    // not convert reads as false.
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

bool TrayArea::systemTray() const { return managerFilter_ && managerFilter_->owned(); }

}  // namespace mivora::desktop::qt
