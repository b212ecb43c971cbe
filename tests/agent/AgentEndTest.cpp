// An agent built with ThreadSanitizer ends as any other: status 0 and nothing reported, the
// threads it leaves at the halt included (the task scheduler's, the update check's).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AgentProcess.hpp"
#include "common/EventWaiter.hpp"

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
    for (const bool afterUpdateCheck : {false, true}) {
        SCOPED_TRACE(afterUpdateCheck ? "after the update check" : "at once");
        AgentHome h;
        AgentProcess agent(h.arguments(), h.cwd.path());
        ASSERT_TRUE(agent.readUntil("splash screen hide")) << agent.output();
        if (afterUpdateCheck) {
            // The first check comes 60 s after the start; without an update address it ends at
            // once, and its thread with it.
            ASSERT_TRUE(agent.readUntil("No update descriptor address", std::chrono::seconds(90)))
                << agent.output();
            ASSERT_TRUE(testing_support::eventually(
                [&] { return !runsThread(agent.pid(), "update-check"); }));
        }
        EXPECT_EQ(agent.terminate(), 0) << agent.output();
        EXPECT_EQ(agent.output().find("ThreadSanitizer"), std::string::npos) << agent.output();
        EXPECT_NE(agent.output().find("Force Halt"), std::string::npos) << agent.output();
    }
}
