// The desktop port handed out before the desktop is open: a use on the building thread opens it,
// a question from another thread waits for it, icons and a quit asked for meanwhile reach it once
// it is open, and a desktop that does not open leaves a headless one in its place.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/LogCapture.hpp"
#include "desktop/LateDesktop.hpp"
#include "desktop/ScriptedWindows.hpp"

namespace {

using mivora::desktop::Boxes;
using mivora::desktop::CpsCardWindow;
using mivora::desktop::Desktop;
using mivora::desktop::EventLoop;
using mivora::desktop::LateDesktop;
using mivora::desktop::MessageBox;
using mivora::desktop::PinWindow;
using mivora::desktop::Tray;
using mivora::desktop::TrayIcon;
using mivora::desktop::VitaleCardWindow;
namespace scripted = mivora::desktop::testing;

class CountingLoop final : public EventLoop {
  public:
    void run() override { ++runs; }
    void quit() override { ++quits; }
    void runOnEventThread(std::function<void()> task) override { task(); }
    std::atomic<int> runs{0}, quits{0};
};

class NoBoxes final : public Boxes {
  public:
    void showMessage(const MessageBox&) override {}
};

/// What the opener gives: scripted parts.
class OpenedDesktop final : public Desktop {
  public:
    EventLoop& eventLoop() override { return loop; }
    Tray& tray() override { return area; }
    Boxes& boxes() override { return boxes_; }
    PinWindow& pinWindow() override { return pin; }
    VitaleCardWindow& vitaleCardWindow() override { return vitale; }
    CpsCardWindow& cpsCardWindow() override { return cps; }

    CountingLoop loop;
    scripted::ScriptedTray area;
    scripted::ScriptedPinWindow pin;
    scripted::ScriptedVitaleCardWindow vitale;
    scripted::ScriptedCpsCardWindow cps;

  private:
    NoBoxes boxes_;
};

/// A late desktop whose opener hands out `opened` and tells on which thread it ran.
struct Fixture {
    explicit Fixture(bool areaExpected = true)
        : late(
              [this] {
                  ++opens;
                  openedOn = std::this_thread::get_id();
                  return std::unique_ptr<Desktop>(std::exchange(owned, nullptr));
              },
              areaExpected) {}

    std::unique_ptr<OpenedDesktop> owned = std::make_unique<OpenedDesktop>();
    OpenedDesktop& opened = *owned;
    int opens = 0;
    std::thread::id openedOn;
    LateDesktop late;
};

TEST(LateDesktop, aQuestionFromAnotherThreadWaitsForTheOpeningOnTheBuildingThread) {
    Fixture f;
    f.opened.pin.pins = {std::string("1234")};
    f.opened.vitale.answer = true;
    auto pin = std::async(std::launch::async, [&] { return f.late.pinWindow().getPin({}); });
    auto vitale = std::async(std::launch::async,
                             [&] { return f.late.vitaleCardWindow().waitUserAction("carte"); });
    f.late.open();
    ASSERT_EQ(pin.get(), std::optional<std::string>("1234"));
    EXPECT_TRUE(vitale.get());
    EXPECT_EQ(f.opens, 1);
    EXPECT_EQ(f.openedOn, std::this_thread::get_id());
    EXPECT_EQ(f.opened.vitale.calls, std::vector<std::string>{"wait carte"});
    // Opened once: later uses and openings go to the same desktop.
    f.late.open();
    f.late.cpsCardWindow().showError("x");
    EXPECT_EQ(f.opens, 1);
    EXPECT_EQ(f.opened.cps.calls, std::vector<std::string>{"showError x"});
}

TEST(LateDesktop, aUseOnTheBuildingThreadOpensItAtOnce) {
    Fixture f;
    EXPECT_FALSE(f.late.isOpen());
    // Nothing shown yet: nothing to keep, and nothing opened for it.
    f.late.keepPinWindowUntilAnswered();
    EXPECT_FALSE(f.late.isOpen());
    f.late.pinWindow().showError("Module introuvable", {});
    EXPECT_TRUE(f.late.isOpen());
    EXPECT_EQ(f.opens, 1);
    EXPECT_EQ(f.opened.pin.messages, std::vector<std::string>{"Module introuvable"});
}

TEST(LateDesktop, iconsAskedForBeforeTheOpeningGoInOnceOpenInTheirOrder) {
    for (bool expected : {false, true}) {
        Fixture f(expected);
        // Until it opens, the area is what the start expects of it.
        EXPECT_EQ(f.late.tray().available(), expected);
        auto icon = [](const char* tooltip) {
            TrayIcon i;
            i.tooltip = tooltip;
            return i;
        };
        const auto a = f.late.tray().addIcon(icon("a"));
        const auto b = f.late.tray().addIcon(icon("b"));
        const auto c = f.late.tray().addIcon(icon("c"));
        ASSERT_TRUE(a && b && c);
        f.late.tray().removeIcon(*b);
        EXPECT_FALSE(f.late.isOpen());
        EXPECT_TRUE(f.opened.area.icons.empty());

        f.late.open();
        ASSERT_EQ(f.opened.area.icons.size(), 2U);
        EXPECT_EQ(f.opened.area.icons[0].tooltip, "a");
        EXPECT_EQ(f.opened.area.icons[1].tooltip, "c");
        EXPECT_TRUE(f.opened.area.removed.empty());
        // From now on the area answers for itself, and the ids handed out still name the icons.
        f.opened.area.tray = !expected;
        EXPECT_EQ(f.late.tray().available(), !expected);
        const auto d = f.late.tray().addIcon(icon("d"));
        ASSERT_TRUE(d);
        f.late.tray().removeIcon(*c);
        f.late.tray().removeIcon(*d);
        f.late.tray().removeIcon(*a);
        f.late.tray().removeIcon(*a);
        EXPECT_EQ(f.opened.area.removed, (std::vector<int>{2, 3, 1}));
    }
}

TEST(LateDesktop, aQuitBeforeTheOpeningEndsTheLoopOnceOpen) {
    Fixture f;
    f.late.eventLoop().quit();
    EXPECT_FALSE(f.late.isOpen());
    f.late.open();
    EXPECT_EQ(f.opened.loop.quits.load(), 1);
    f.late.eventLoop().quit();
    f.late.eventLoop().run();
    EXPECT_EQ(f.opened.loop.quits.load(), 2);
    EXPECT_EQ(f.opened.loop.runs.load(), 1);
}

TEST(LateDesktop, aDesktopThatDoesNotOpenLeavesAHeadlessOneThatAnswersCancel) {
    struct Case {
        const char* name;
        LateDesktop::Opener opener;
        const char* logged;
    } cases[] = {
        {"none", [] { return std::unique_ptr<Desktop>(); }, ""},
        {"throws",
         []() -> std::unique_ptr<Desktop> { throw std::runtime_error("no platform plugin"); },
         "error The desktop does not open: no platform plugin"},
    };
    for (auto& c : cases) {
        testing_support::LogCapture log;
        LateDesktop late(c.opener, true);
        auto pin = std::async(std::launch::async, [&] { return late.pinWindow().getPin({}); });
        late.open();
        EXPECT_EQ(pin.get(), std::nullopt) << c.name;
        EXPECT_FALSE(late.tray().available()) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << log.text();
    }
}

}  // namespace
