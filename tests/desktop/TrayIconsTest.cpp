// Notification-area icons on a virtual display with a real X11 tray host (XEmbed): a right click
// on either of two icons opens that icon's own menu, told by the icon's colour; icons asked for
// before the host comes go in when it comes, and each taken out is told with its tooltip.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <memory>

#include "desktop/XDisplay.hpp"
#include "desktop/qt/QtShell.hpp"
#include "desktop/qt/QtTray.hpp"

namespace {

using mivora::desktop::qt::QtTray;
using mivora::desktop::qt::TrayEntry;
using xdisplay::Rgb;

std::unique_ptr<QtTray> trayWith(const std::vector<QString>& texts, QRgb colour) {
    QImage picture(16, 16, QImage::Format_ARGB32);
    picture.fill(colour);
    std::vector<TrayEntry> entries;
    for (const auto& t : texts) entries.push_back({false, t, std::nullopt, [] {}});
    return std::make_unique<QtTray>(QStringLiteral("Tray"), picture, entries);
}

/// The red and the blue of the two icons' pictures, whatever the display made of them.
bool reddish(const Rgb& c) { return c.red > 150 && c.green < 60 && c.blue < 60; }
bool bluish(const Rgb& c) { return c.blue > 150 && c.red < 60 && c.green < 60; }

/// A display with an X11 tray host and this program's Qt on it (no session bus: the icons are
/// XEmbed ones). The host is started by startHost(), at once or later.
class TrayIcons : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(xdisplay::tools({"Xvfb", "xdotool", "trayer", "import", "od"}));
        display_ = std::make_unique<xdisplay::VirtualDisplay>("640x480x24");
        ASSERT_TRUE(display_->ready());
        setenv("DISPLAY", display_->name().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // No session bus, hence no StatusNotifierItem host.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        static int argc = 1;
        static char name[] = "tray-icons-test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        unsetenv("DISPLAY");
    }
    static void TearDownTestSuite() {
        app_.reset();
        display_.reset();
    }
    void SetUp() override { ASSERT_TRUE(app_) << "no display for the test"; }
    void TearDown() override { host_.reset(); }

    void startHost() {
        host_ = std::make_unique<xdisplay::Child>(
            std::vector<std::string>{"trayer", "--edge", "top", "--align", "left", "--widthtype",
                                     "pixel", "--width", "96", "--heighttype", "pixel", "--height",
                                     "32", "--transparent", "false"},
            "/", "/dev/null", std::vector<std::string>{"DISPLAY=" + display_->name()});
        ASSERT_FALSE(screen().trayArea().empty());
    }
    /// The icons of this program that the host holds, once it holds `count`.
    std::vector<std::string> docked(std::size_t count) {
        std::vector<std::string> icons;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return (icons =
                            screen().dockedIcons("tray-icons-test", count, std::chrono::seconds(0)))
                           .size() == count;
            },
            30000));
        return icons;
    }
    /// The docked icon that shows a colour, once it is drawn (by this program's event loop,
    /// which the wait runs); empty when none does.
    std::string iconShowing(bool (*shows)(const Rgb&)) {
        std::string found;
        (void)QTest::qWaitFor([&] {
            for (const auto& icon :
                 screen().dockedIcons("tray-icons-test", 1, std::chrono::seconds(0)))
                if (shows(screen().middleColour(icon))) found = icon;
            return !found.empty();
        });
        return found;
    }
    static xdisplay::Screen screen() { return xdisplay::Screen(display_->name()); }

    static std::unique_ptr<xdisplay::VirtualDisplay> display_;
    static std::unique_ptr<QApplication> app_;
    std::unique_ptr<xdisplay::Child> host_;
};
std::unique_ptr<xdisplay::VirtualDisplay> TrayIcons::display_;
std::unique_ptr<QApplication> TrayIcons::app_;

TEST_F(TrayIcons, eachIconOpensItsOwnMenu) {
    startHost();
    auto red = trayWith({"À propos", "Arréter la Mivora"}, qRgb(200, 0, 0));
    auto blue = trayWith({"Quitter"}, qRgb(0, 0, 200));
    red->icon().show();
    blue->icon().show();
    ASSERT_EQ(docked(2).size(), 2U);

    // The icon hit is told by its colour on the screen; its press opens its menu, and only that.
    auto openedBy = [&](const std::string& icon) -> QtTray* {
        screen().clickMiddle(icon, 3);
        if (!QTest::qWaitFor([&] { return red->menu().isVisible() || blue->menu().isVisible(); },
                             10000))
            return nullptr;
        if (red->menu().isVisible() && blue->menu().isVisible()) return nullptr;
        return red->menu().isVisible() ? red.get() : blue.get();
    };
    auto close = [](QtTray& tray) {
        tray.menu().hide();
        return QTest::qWaitFor([&] { return !tray.menu().isVisible(); });
    };
    const struct {
        bool (*shows)(const Rgb&);
        QtTray* own;
        const char* name;
    } cases[] = {{reddish, red.get(), "red"}, {bluish, blue.get(), "blue"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("the ") + c.name + " icon");
        const auto icon = iconShowing(c.shows);
        ASSERT_FALSE(icon.empty()) << "no docked icon shows it";
        EXPECT_EQ(openedBy(icon), c.own);
        ASSERT_TRUE(close(*c.own));
        // A quick second click comes as a double click: it opens the same menu again.
        EXPECT_EQ(openedBy(icon), c.own) << "second click";
        ASSERT_TRUE(close(*c.own));
    }
}

// Icons asked for while the display has no notification area go in, in their order, when a
// host comes; taken out at the end, each is told with its tooltip (or none).
TEST_F(TrayIcons, iconsAskedForBeforeAnyHostGoInWhenOneComes) {
    mivora::desktop::qt::QtShell shell;
    EXPECT_FALSE(shell.trayAreaPresent());
    EXPECT_EQ(shell.trayAreaMissing(),
              "the display has no notification area (no session bus, hence no StatusNotifierItem "
              "host, and no system tray on the X display); the icon is added when one appears");
    shell.addTrayIcon(1, {"images/48.png", "Agent", {{"À propos", [] {}}}, {}});
    shell.addTrayIcon(2, {"images/16X16.png", "", {{"Quitter", [] {}}}, {}});

    startHost();
    EXPECT_EQ(docked(2).size(), 2U);
    EXPECT_TRUE(shell.trayAreaPresent());
    std::vector<std::string> taken;
    shell.removeTrayIcons([&](const std::string& tooltip) { taken.push_back(tooltip); });
    EXPECT_EQ(taken, (std::vector<std::string>{"Agent", ""}));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return screen().dockedIcons("tray-icons-test", 1, std::chrono::seconds(0)).empty(); },
        10000));
}

}  // namespace
