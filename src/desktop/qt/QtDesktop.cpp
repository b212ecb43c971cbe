#include "desktop/qt/QtDesktop.hpp"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QEventLoop>
#include <QThread>

#include "desktop/Display.hpp"
#include "desktop/qt/CardWindowViews.hpp"
#include "desktop/qt/LateWindowView.hpp"
#include "desktop/qt/PinWindowView.hpp"
#include "desktop/qt/QtShell.hpp"
#include "desktop/qt/ShellBoxes.hpp"
#include "support/Guarded.hpp"
#include "support/Log.hpp"
#include "support/Process.hpp"

namespace mivora::desktop::qt {

namespace {
// The platform Qt falls back on when none of the wanted ones opens: it shows nothing, so the
// desktop is then headless.
constexpr const char* fallbackPlatform = "minimal";

xcb_connection_t* displayConnection = nullptr;
QtMessageHandler earlierHandler = nullptr;

// When the X server goes away, Qt warns on the event thread and then calls exit(1), which runs
// the static destructors under the living threads. The warning is the last moment to take the
// orderly end instead: this call does not come back.
void endWhenTheDisplayIsGone(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
    if (earlierHandler) earlierHandler(type, context, message);
    auto* app = QCoreApplication::instance();
    if (displayConnection == nullptr || app == nullptr || QThread::currentThread() != app->thread())
        return;
    if (xcb_connection_has_error(displayConnection) == 0) return;
    support::log().warn("The display has gone away: {}", message.toStdString());
    support::exitProcess(0);
}

void watchTheDisplay() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return;
    displayConnection = x11->connection();
    earlierHandler = qInstallMessageHandler(endWhenTheDisplayIsGone);
}

void forgetTheDisplay() {
    if (displayConnection == nullptr) return;
    qInstallMessageHandler(earlierHandler);
    displayConnection = nullptr;
}
}  // namespace

std::unique_ptr<QtDesktop> QtDesktop::open(const CloseRequestAction& onCloseRequest) {
    if (!displayPresent()) return nullptr;
    // QApplication keeps references to its arguments for its whole life.
    static std::string platforms;
    if (environmentSet("QT_QPA_PLATFORM"))
        platforms = std::getenv("QT_QPA_PLATFORM");
    else
        platforms = environmentSet("WAYLAND_DISPLAY") ? "wayland;xcb" : "xcb";
    platforms += ";";
    platforms += fallbackPlatform;
    static std::string name = "mivora-agent";
    static std::string platformOption = "-platform";
    static char* argv[] = {name.data(), platformOption.data(), platforms.data(), nullptr};
    static int argc = 3;
    auto app = std::make_unique<QApplication>(argc, argv);
    if (QApplication::platformName() == QLatin1String(fallbackPlatform)) {
        support::log().info("No display opens: the desktop is headless");
        return nullptr;
    }
    QApplication::setQuitOnLastWindowClosed(false);
    if (QApplication::platformName() == QLatin1String("xcb")) watchTheDisplay();
    support::log().info("Desktop on the Qt platform {}",
                        QApplication::platformName().toStdString());
    return std::unique_ptr<QtDesktop>(new QtDesktop(std::move(app), onCloseRequest));
}

QtDesktop::QtDesktop(std::unique_ptr<QApplication> app, const CloseRequestAction& onCloseRequest)
    : app_(std::move(app)), shell_(std::make_unique<QtShell>()) {
    trayAvailable_.store(shell_->trayAreaPresent());

    // Each window's handlers reach the model; the window itself comes with its first use.
    pinView_ = std::make_unique<LateWindowView<PinWindowView>>([this](PinWindowView& w) {
        w.onValidate = [this, &w] { pinModel_->onValidate(w.takePin()); };
        w.onCancel = [this] { pinModel_->onCancel(); };
        w.onCloseRequest = [this] { pinModel_->onCloseRequest(); };
        w.onReaderSelected = [this](int index) { pinModel_->onReaderSelected(index); };
        w.onChoiceSelected = [this](int index) { pinModel_->onChoiceSelected(index); };
    });
    pinModel_ = std::make_unique<PinWindowModel>(*pinView_, onCloseRequest);

    cpsCardView_ =
        std::make_unique<LateWindowView<CpsCardWindowView>>([this](CpsCardWindowView& w) {
            w.onValidate = [this, &w] { cpsCardModel_->onValidate(w.takePin()); };
            w.onCancel = [this] { cpsCardModel_->onCancel(); };
            w.onCloseRequest = [this] { cpsCardModel_->onCloseRequest(); };
        });
    cpsCardModel_ = std::make_unique<CpsCardWindowModel>(*cpsCardView_, onCloseRequest);

    vitaleView_ =
        std::make_unique<LateWindowView<VitaleCardWindowView>>([this](VitaleCardWindowView& w) {
            w.onValidate = [this] { vitaleModel_->onValidate(); };
            w.onCancel = [this] { vitaleModel_->onCancel(); };
            w.onCloseRequest = [this] { vitaleModel_->onCloseRequest(); };
            w.onChoiceSelected = [this](int index) { vitaleModel_->onChoiceSelected(index); };
        });
    vitaleModel_ = std::make_unique<VitaleCardWindowModel>(*vitaleView_, onCloseRequest);
}

QtDesktop::~QtDesktop() { forgetTheDisplay(); }

bool QtDesktop::onEventThread() const { return QThread::currentThread() == app_->thread(); }

void QtDesktop::run() {
    if (quitRequested_.load()) return;
    QApplication::exec();
}

void QtDesktop::quit() {
    quitRequested_.store(true);
    // Queued: also ends a loop that has not started yet, once it starts.
    QMetaObject::invokeMethod(
        app_.get(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

void QtDesktop::runOnEventThread(std::function<void()> task) {
    if (onEventThread()) {
        support::guarded("Desktop task failed", [&] {
            if (task) task();
        });
        return;
    }
    QMetaObject::invokeMethod(
        app_.get(),
        [task = std::move(task)] {
            support::guarded("Desktop task failed", [&] {
                if (task) task();
            });
        },
        Qt::QueuedConnection);
}

bool QtDesktop::available() const {
    // The notification area is asked on the event thread only; other threads see its last answer.
    if (onEventThread()) trayAvailable_.store(shell_->trayAreaPresent());
    return trayAvailable_.load();
}

std::string QtDesktop::absence() const { return available() ? "" : shell_->trayAreaMissing(); }

std::optional<TrayIconId> QtDesktop::addIcon(TrayIcon icon) {
    // Kept for an area that comes later when there is none.
    const auto id = shell_->reserveTrayIcon();
    runOnEventThread([shell = shell_.get(), id, icon = std::move(icon)]() mutable {
        shell->addTrayIcon(id, std::move(icon));
    });
    return id;
}

void QtDesktop::removeIcon(TrayIconId id) {
    runOnEventThread([shell = shell_.get(), id] { shell->removeTrayIcon(id); });
}

void QtDesktop::removeIcons(IconTaken taken) noexcept {
    try {
        if (onEventThread()) {
            shell_->removeTrayIcons(taken);
            return;
        }
        // Never waits: it may run while the event thread waits for the process to end.
        QMetaObject::invokeMethod(
            app_.get(),
            [shell = shell_.get(), taken = std::move(taken)] { shell->removeTrayIcons(taken); },
            Qt::QueuedConnection);
    } catch (...) {
    }
}

void QtDesktop::showMessage(const MessageBox& box) {
    runOnEventThread([shell = shell_.get(), box] { shell->showMessage(box); });
}

void QtDesktop::showRichMessage(const RichMessage& box) {
    runOnEventThread([box] { showShellRichMessage(box); });
}

std::optional<ProxyFields> QtDesktop::askProxy(const ProxyFields& current) {
    if (onEventThread()) return askShellProxy(current);
    std::optional<ProxyFields> answer;
    QMetaObject::invokeMethod(
        app_.get(), [&] { answer = askShellProxy(current); }, Qt::BlockingQueuedConnection);
    return answer;
}

void QtDesktop::showDiagnosis(const DiagnosisView& view) {
    if (onEventThread()) return showShellDiagnosis(view);
    QMetaObject::invokeMethod(
        app_.get(), [&] { showShellDiagnosis(view); }, Qt::BlockingQueuedConnection);
}

void QtDesktop::keepPinWindowUntilAnswered() {
    if (!onEventThread()) return;
    QEventLoop loop;
    if (!pinModel_->keepUntilAnswered([&loop] { loop.quit(); })) return;
    loop.exec();
    pinModel_->keepUntilAnswered({});
}

}  // namespace mivora::desktop::qt
