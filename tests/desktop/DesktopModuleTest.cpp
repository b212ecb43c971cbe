// Loading the Qt desktop module: it opens on a platform, and a module that is missing or is not
// ours, or no display, leaves the desktop headless with the reason logged.
#include <gtest/gtest.h>

#include "common/LogCapture.hpp"
#include "common/ScopedEnvironment.hpp"
#include "desktop/DesktopModule.hpp"

using mivora::desktop::openDesktopModule;

TEST(DesktopModule, opensTheQtDesktopOnItsPlatform) {
    testing_support::ScopedEnvironment environment("DISPLAY", ":0");
    environment.set("QT_QPA_PLATFORM", "offscreen");
    testing_support::LogCapture log;
    auto desktop = openDesktopModule(QT_DESKTOP_MODULE);
    ASSERT_NE(desktop, nullptr) << log.text();
    EXPECT_TRUE(log.contains("Desktop on the Qt platform offscreen")) << log.text();
}

TEST(DesktopModule, withoutDisplayLoadsNothingAndSaysWhy) {
    testing_support::ScopedEnvironment environment;
    environment.set("DISPLAY", "");
    environment.unset("WAYLAND_DISPLAY");
    testing_support::LogCapture log;
    // The module is not even looked at: a missing one is not reported.
    EXPECT_EQ(openDesktopModule("/nonexistent/libmivora-desktop-qt.so"), nullptr);
    EXPECT_EQ(log.text(), "info The desktop is headless: no DISPLAY or WAYLAND_DISPLAY\n");
}

TEST(DesktopModule, missingOrForeignModuleLeavesTheDesktopHeadless) {
    testing_support::ScopedEnvironment environment("DISPLAY", ":0");
    struct Case {
        const char* module;
        const char* logged;
    } cases[] = {
        {"/nonexistent/libmivora-desktop-qt.so", "The desktop module does not load"},
        {"libm.so.6", "has no entry point"},
    };
    for (const auto& c : cases) {
        testing_support::LogCapture log;
        EXPECT_EQ(openDesktopModule(c.module), nullptr) << c.module;
        EXPECT_TRUE(log.contains(c.logged)) << c.module << ": " << log.text();
    }
}
