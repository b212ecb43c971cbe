// The log file: what a person reading it sees, and what a started program never inherits.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/EventWaiter.hpp"
#include "common/TempDir.hpp"
#include "support/Log.hpp"

namespace {

namespace fs = std::filesystem;

// The log file: close-on-exec, a warning written at once, any line within about a second.
TEST(Log, theFileIsCloseOnExecAndKeepsUpWithoutAFlushPerLine) {
    const testing_support::TempDir dir;
    const auto file = dir.path() / "log" / "agent.log";
    mivora::support::setupLogging(file.string());
    int logFd = -1;
    const auto opened = fs::canonical(file);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == opened)
            logFd = std::stoi(entry.path().filename().string());
    }
    ASSERT_GE(logFd, 0);
    const int flags = ::fcntl(logFd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0);

    auto text = [&] {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    mivora::support::log().warn("a warning before a long wait");
    EXPECT_NE(text().find("a warning before a long wait"), std::string::npos);
    mivora::support::log().info("a line before a long wait");
    EXPECT_TRUE(testing_support::eventually([&] {
        return text().find("a line before a long wait") != std::string::npos;
    })) << text();
}

}  // namespace
