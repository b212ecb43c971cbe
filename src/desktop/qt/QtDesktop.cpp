#include "desktop/qt/QtDesktop.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QThread>
#include <cstdlib>
#include <future>
#include <string>

#include "desktop/Display.hpp"
#include "desktop/qt/CardWindowViews.hpp"
#include "desktop/qt/DisplayWatch.hpp"
#include "desktop/qt/HandOver.hpp"
#include "desktop/qt/LateWindowView.hpp"
#include "desktop/qt/PinWindowView.hpp"
#include "desktop/qt/QtShell.hpp"
#include "desktop/qt/ShellBoxes.hpp"
#include "support/Guarded.hpp"
#include "support/Log.hpp"

namespace mivora::desktop::qt {

namespace {
// The platform Qt falls back on when none of the wanted ones opens: it shows nothing, so the
// desktop is then headless.
constexpr const char* fallbackPlatform = "minimal";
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
    support::log().info("Desktop on the Qt platform {}",
                        QApplication::platformName().toStdString());
    auto desktop = std::unique_ptr<QtDesktop>(new QtDesktop(std::move(app), onCloseRequest));
    watchTheDisplay([desktop = desktop.get(), onCloseRequest] {
        desktop->endAsTheDisplayIsGone(onCloseRequest);
    });
    return desktop;
}

QtDesktop::QtDesktop(std::unique_ptr<QApplication> app, const CloseRequestAction& onCloseRequest)
    : app_(std::move(app)),
      shell_(std::make_unique<QtShell>()),
      handOver_(std::make_unique<HandOver>()) {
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

void QtDesktop::endAsTheDisplayIsGone(const CloseRequestAction& onCloseRequest) {
    // A question open on a window is answered "Annuler", as its close request would.
    pinModel_->onCancel();
    cpsCardModel_->onCancel();
    vitaleModel_->onCancel();
    if (onCloseRequest) onCloseRequest();
}

bool QtDesktop::onEventThread() const { return QThread::currentThread() == app_->thread(); }

void QtDesktop::run() {
    if (quitRequested_.load()) return;
    QApplication::exec();
}

void QtDesktop::quit() {
    quitRequested_.store(true);
    // Queued: also ends a loop that has not started yet, once it starts.
    postToEventThread(app_.get(), [] { QCoreApplication::quit(); });
}

void QtDesktop::runOnEventThread(std::function<void()> task) {
    if (onEventThread()) {
        support::guarded("Desktop task failed", [&] {
            if (task) task();
        });
        return;
    }
    postToEventThread(app_.get(), std::move(task));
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
        postToEventThread(app_.get(), [shell = shell_.get(), taken = std::move(taken)] {
            shell->removeTrayIcons(taken);
        });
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
    // A form that never opens (the desktop ended first) is a Cancel.
    return waitOnEventThread<std::optional<ProxyFields>>(
               [current] { return askShellProxy(current); })
        .value_or(std::nullopt);
}

void QtDesktop::showDiagnosis(const DiagnosisView& view) {
    if (onEventThread()) return showShellDiagnosis(view);
    (void)waitOnEventThread<bool>([view] {
        showShellDiagnosis(view);
        return true;
    });
}

template <class T>
std::optional<T> QtDesktop::waitOnEventThread(std::function<T()> task) {
    // The task alone owns the promise: a task the hand-over drops unrun, or one that fails (the
    // hand-over logs it), breaks it, and the wait ends without an answer.
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    postToEventThread(app_.get(), [promise = std::move(promise), task = std::move(task)] {
        promise->set_value(task());
    });
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

void QtDesktop::keepPinWindowUntilAnswered() {
    if (!onEventThread()) return;
    QEventLoop loop;
    if (!pinModel_->keepUntilAnswered([&loop] { loop.quit(); })) return;
    loop.exec();
    pinModel_->keepUntilAnswered({});
}

}  // namespace mivora::desktop::qt
