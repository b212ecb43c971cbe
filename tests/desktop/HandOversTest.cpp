// What the desktop hands between threads and the display's end: a thread waiting on a box the
// desktop never shows is let go, and the Wayland session's end is told from a warning of Qt's.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QString>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "desktop/qt/DisplayWatch.hpp"
#include "desktop/qt/QtDesktop.hpp"

namespace mivora::desktop::qt {
namespace {

using namespace std::chrono_literals;

// Holds back the hand-over's wake-ups (its event descriptor becoming readable) while it lives: a
// task handed to the event thread then stays queued, unrun.
class HeldWakeUps final : public QObject {
  public:
    HeldWakeUps() { QCoreApplication::instance()->installEventFilter(this); }
    ~HeldWakeUps() override { QCoreApplication::instance()->removeEventFilter(this); }
    HeldWakeUps(const HeldWakeUps&) = delete;
    HeldWakeUps& operator=(const HeldWakeUps&) = delete;

    /// Runs the event loop until a task has been handed over.
    bool awaitOne() {
        return QTest::qWaitFor([this] { return seen_; }, 20000);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* notifier = qobject_cast<QSocketNotifier*>(watched);
        if (event->type() != QEvent::SockAct || notifier == nullptr) return false;
        const auto fd = "/proc/self/fd/" + std::to_string(notifier->socket());
        std::error_code failed;
        if (std::filesystem::read_symlink(fd, failed) != "anon_inode:[eventfd]") return false;
        seen_ = true;
        return true;
    }

  private:
    bool seen_ = false;
};

// The desktop ends while a box asked from another thread is still handed over, unshown: the
// thread gets no answer (Cancel, for the proxy form) instead of waiting for ever.
TEST(HandOvers, aBoxTheDesktopNeverShowsLetsItsCallerGo) {
    const struct {
        const char* box;
        std::function<bool(QtDesktop&)> ask;  // whether the answer is "no answer"
    } cases[] = {
        {"proxy form",
         [](QtDesktop& d) {
             return !d.askProxy(ProxyFields{"proxy.local", "3128"}).has_value();
         }},
        {"diagnosis",
         [](QtDesktop& d) {
             d.showDiagnosis(DiagnosisView{{{"Version", "1.0.9"}}, "{}"});
             return true;
         }},
    };
    // The offscreen platform stands for a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("DISPLAY", ":offscreen", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.box);
        auto desktop = QtDesktop::open();
        ASSERT_NE(desktop, nullptr);
        auto answer = std::make_shared<std::promise<bool>>();
        auto answered = answer->get_future();
        {
            HeldWakeUps held;
            // Detached: a caller left waiting must not hold the test up.
            std::thread([&d = *desktop, ask = c.ask, answer] {
                answer->set_value(ask(d));
            }).detach();
            ASSERT_TRUE(held.awaitOne());
        }
        desktop.reset();
        ASSERT_EQ(answered.wait_for(20s), std::future_status::ready)
            << "the caller still waits for a box that will never show";
        EXPECT_TRUE(answered.get());
    }
}

// When the compositor closes our connection to it.
enum class Closes { before, aMomentLater, never };

// Qt's warning that its Wayland connection broke comes a moment before the compositor closes
// ours: the end of the session is waited for then, and only then.
TEST(DisplayWatch, theWarningOfALostWaylandConnectionWaitsForTheCompositorToCloseOurs) {
    const QString broke =
        QStringLiteral("The Wayland connection broke. Did the Wayland compositor die?");
    const struct {
        const char* what;
        QtMsgType type;
        QString message;
        Closes closes;
        bool ended;
    } cases[] = {
        {"the warning, ours closed a moment later", QtWarningMsg, broke, Closes::aMomentLater,
         true},
        {"the same as a critical message", QtCriticalMsg, broke, Closes::aMomentLater, true},
        {"another warning looks without waiting", QtWarningMsg, "QFont: bad size",
         Closes::aMomentLater, false},
        {"a debug line looks without waiting", QtDebugMsg, broke, Closes::aMomentLater, false},
        {"any message once ours is closed", QtInfoMsg, "anything", Closes::before, true},
        {"the warning with ours kept open: a bounded wait", QtWarningMsg, broke, Closes::never,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const int compositor = pair[1];
        if (c.closes == Closes::before) ::close(compositor);
        // The compositor's end, a moment after the warning.
        std::thread closer;
        if (c.closes == Closes::aMomentLater)
            closer = std::thread([compositor] {
                std::this_thread::sleep_for(1s);
                ::close(compositor);
            });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(waylandSessionEnded(pair[0], c.type, c.message), c.ended);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        if (closer.joinable()) closer.join();
        if (c.closes == Closes::never) ::close(compositor);
        ::close(pair[0]);
    }
}

}  // namespace
}  // namespace mivora::desktop::qt
