// Two notification-area icons on a virtual display with a real tray host: a right click on
// either opens that icon's own menu.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <memory>

#include "desktop/XDisplay.hpp"
#include "desktop/qt/QtTray.hpp"

namespace {

using mivora::desktop::qt::QtTray;
using mivora::desktop::qt::TrayEntry;

std::unique_ptr<QtTray> trayWith(const std::vector<QString>& texts, QRgb colour) {
    QImage picture(16, 16, QImage::Format_ARGB32);
    picture.fill(colour);
    std::vector<TrayEntry> entries;
    for (const auto& t : texts) entries.push_back({false, t, std::nullopt, [] {}});
    return std::make_unique<QtTray>(QStringLiteral("Tray"), picture, entries);
}

std::string entries(QtTray& tray) {
    QStringList texts;
    for (auto* action : tray.menu().actions()) texts << action->text();
    return texts.join(QStringLiteral(" | ")).toStdString();
}

TEST(TrayIcons, eachIconOpensItsOwnMenu) {
    for (const char* tool : {"Xvfb", "xdotool", "trayer", "xev", "stdbuf"})
        if (!xdisplay::have(tool))
            GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
    xdisplay::VirtualDisplay display("640x480x24");
    ASSERT_TRUE(display.ready());
    xdisplay::Screen screen(display.name());
    setenv("DISPLAY", display.name().c_str(), 1);
    xdisplay::Child host(
        {"trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "96",
         "--heighttype", "pixel", "--height", "32", "--transparent", "false"},
        "/", "/dev/null");
    ASSERT_FALSE(screen.trayArea().empty());

    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char name[] = "tray-icons-test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    unsetenv("DISPLAY");
    ASSERT_TRUE(QtTray::available());

    auto first = trayWith({"À propos", "Arréter la Mivora"}, qRgb(200, 0, 0));
    auto second = trayWith({"Quitter"}, qRgb(0, 0, 200));
    first->icon().show();
    second->icon().show();
    std::vector<std::string> icons;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return (icons = screen.dockedIcons("tray-icons-test", 2, std::chrono::seconds(0)))
                       .size() == 2;
        },
        30000));

    // Whichever icon is hit, exactly one menu opens, and the two icons open different ones.
    std::vector<std::string> opened;
    for (const auto& icon : icons) {
        screen.clickMiddle(icon, 3);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return first->menu().isVisible() || second->menu().isVisible(); }, 10000));
        ASSERT_NE(first->menu().isVisible(), second->menu().isVisible());
        auto& shown = first->menu().isVisible() ? *first : *second;
        opened.push_back(entries(shown));
        shown.menu().hide();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.menu().isVisible(); }));
    }
    // A quick second click on an icon comes as a double click: it opens the menu again.
    screen.clickMiddle(icons[0], 3);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return first->menu().isVisible() || second->menu().isVisible(); }, 10000));
    auto& again = first->menu().isVisible() ? *first : *second;
    again.menu().hide();
    screen.clickMiddle(icons[0], 3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return again.menu().isVisible(); }, 10000));
    again.menu().hide();

    ASSERT_EQ(opened.size(), 2U);
    EXPECT_NE(opened[0], opened[1]);
    EXPECT_TRUE(opened[0] == entries(*second) || opened[1] == entries(*second));
}

}  // namespace
