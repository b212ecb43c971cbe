// What the desktop hands between threads: a thread waiting on a box the desktop never shows is
// let go.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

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

}  // namespace
}  // namespace mivora::desktop::qt
