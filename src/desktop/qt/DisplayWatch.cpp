#include "desktop/qt/DisplayWatch.hpp"

#include <QtGui/qguiapplication_platform.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QString>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "support/Guarded.hpp"
#include "support/Log.hpp"
#include "support/Process.hpp"

namespace mivora::desktop::qt {

namespace {
// What tells that the display has gone: the X connection Qt holds, or on Wayland a connection of
// our own to the compositor (Qt keeps its own out of reach), which the compositor closes with
// every other when it ends. Set on the main thread before the handler is installed.
xcb_connection_t* displayConnection = nullptr;
int compositorConnection = -1;
QtMessageHandler earlierHandler = nullptr;
// The orderly end: the windows answer "Annuler", the answers go out, the process ends.
std::function<void()> endOfTheDisplay;
// Set by the first thread that meets the loss: Qt's Wayland plugin may warn on the event thread
// and on its reading thread.
std::atomic<bool> ending{false};

// A connection to the compositor the agent's windows are on; -1 when it does not open.
int connectToTheCompositor() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    std::string path = name != nullptr && *name != '\0' ? name : "wayland-0";
    if (path.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || *runtime == '\0') return -1;
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool displayGone(QtMsgType type, const QString& message) {
    if (displayConnection != nullptr) {
        // Qt's X11 plugin warns on the event thread, then calls exit(1).
        auto* app = QCoreApplication::instance();
        return app != nullptr && QThread::currentThread() == app->thread() &&
               xcb_connection_has_error(displayConnection) != 0;
    }
    if (compositorConnection < 0) return false;
    return waylandSessionEnded(compositorConnection, type, message);
}

// The warning is the last moment to take the orderly end instead of Qt's: this call does not
// come back.
void endWhenTheDisplayIsGone(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
    if (earlierHandler) earlierHandler(type, context, message);
    if (!displayGone(type, message)) return;
    // A second thread that meets the loss waits for the first to end the process: back in Qt, it
    // would end it at once, before the answers are out.
    if (ending.exchange(true))
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    support::log().warn("The display has gone away: {}", message.toStdString());
    if (endOfTheDisplay) support::guarded("The end of the display failed", endOfTheDisplay);
    support::exitProcess(0);
}
}  // namespace

bool compositorClosed(int connection, std::chrono::milliseconds wait) {
    pollfd watched{connection, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte = 0;
    const auto got = ::recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool waylandSessionEnded(int connection, QtMsgType type, const QString& message) {
    // Qt's Wayland plugin warns that its connection broke, then calls _exit(1).
    const bool connectionWarning =
        (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) &&
        message.contains(QLatin1String("Wayland connection"));
    return compositorClosed(connection, connectionWarning ? std::chrono::milliseconds(2000)
                                                          : std::chrono::milliseconds(0));
}

void watchTheDisplay(std::function<void()> end) {
    if (QApplication::platformName() == QLatin1String("xcb")) {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (x11 == nullptr || x11->connection() == nullptr) return;
        displayConnection = x11->connection();
    } else if (QApplication::platformName().startsWith(QLatin1String("wayland"))) {
        compositorConnection = connectToTheCompositor();
        if (compositorConnection < 0) return;
    } else {
        return;
    }
    endOfTheDisplay = std::move(end);
    earlierHandler = qInstallMessageHandler(endWhenTheDisplayIsGone);
}

void forgetTheDisplay() {
    if (displayConnection == nullptr && compositorConnection < 0) return;
    qInstallMessageHandler(earlierHandler);
    displayConnection = nullptr;
    if (compositorConnection >= 0) ::close(compositorConnection);
    compositorConnection = -1;
    endOfTheDisplay = nullptr;
}

}  // namespace mivora::desktop::qt
