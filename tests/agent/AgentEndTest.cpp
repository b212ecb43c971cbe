// An agent built with ThreadSanitizer ends as any other: status 0 and nothing reported, the
// threads it leaves at the halt included (the task scheduler's, the update check's), headless
// and with its desktop on a virtual display.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "AgentProcess.hpp"
#include "common/EventWaiter.hpp"
#include "desktop/XDisplay.hpp"

namespace fs = std::filesystem;
using testing_support::AgentHome;
using testing_support::AgentProcess;

namespace {
// Whether a thread of that name runs in the process.
bool runsThread(pid_t pid, const std::string& name) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}
}  // namespace

TEST(AgentEnd, anAgentEndsWithStatusZeroAndNoThreadReportAtOnceOrAfterItsUpdateCheck) {
#ifndef __SANITIZE_THREAD__
    GTEST_SKIP() << "for the ThreadSanitizer build (preset tsan)";
#endif
    for (const bool onDisplay : {false, true}) {
        for (const bool afterUpdateCheck : {false, true}) {
            SCOPED_TRACE(std::string(onDisplay ? "on a display, " : "headless, ") +
                         (afterUpdateCheck ? "after the update check" : "at once"));
            AgentHome h;
            std::optional<xdisplay::VirtualDisplay> display;
            if (onDisplay) {
                ASSERT_TRUE(xdisplay::tools({"Xvfb"}));
                display.emplace();
                ASSERT_TRUE(display->ready());
                h.environment.set("DISPLAY", display->name());
            }
            // The first check at once, not 60 s in, when the end comes after it.
            if (afterUpdateCheck) h.environment.set("MIVORA_TEST_FIRST_UPDATE_CHECK_SECONDS", "0");
            AgentProcess agent(h.arguments(), h.cwd.path());
            ASSERT_TRUE(agent.readUntil("splash screen hide")) << agent.output();
            if (onDisplay) {
                ASSERT_TRUE(agent.readUntil("Desktop on the Qt platform xcb")) << agent.output();
            }
            if (afterUpdateCheck) {
                // Without an update address the check ends at once, and its thread with it.
                ASSERT_TRUE(agent.readUntil("No update descriptor address")) << agent.output();
                ASSERT_TRUE(testing_support::eventually(
                    [&] { return !runsThread(agent.pid(), "update-check"); }));
            }
            EXPECT_EQ(agent.terminate(), 0) << agent.output();
            EXPECT_EQ(agent.output().find("ThreadSanitizer"), std::string::npos) << agent.output();
            EXPECT_NE(agent.output().find("Force Halt"), std::string::npos) << agent.output();
        }
    }
}
