// The log file: what a person reading it sees, and what a started program never inherits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/EventWaiter.hpp"
#include "common/LogCapture.hpp"
#include "common/ScopedEnvironment.hpp"
#include "common/TempDir.hpp"
#include "support/Log.hpp"

namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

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

    auto text = [&] { return fileText(file); };
    mivora::support::log().warn("a warning before a long wait");
    EXPECT_NE(text().find("a warning before a long wait"), std::string::npos);
    mivora::support::log().info("a line before a long wait");
    EXPECT_TRUE(testing_support::eventually([&] {
        return text().find("a line before a long wait") != std::string::npos;
    })) << text();
}

// A log file that cannot be opened (here even by root: its folder is a regular file, or the path
// is a folder) is said once, naming it, and the log goes to the user's own file, whose folders
// only they can enter: XDG_STATE_HOME when it is absolute, else the home folder's .local/state.
TEST(Log, aFileThatCannotBeOpenedIsSaidOnceAndTheLogGoesToTheUsersOwnFile) {
    struct Case {
        const char* name;
        const char* configured;  // below the test folder, which holds "blocker" (a file) and "dir"
        std::optional<std::string> stateHome;  // below the test folder when it is absolute
        const char* expected;                  // below the test folder
    };
    const Case cases[] = {
        {"folder is a file", "blocker/log/mivora.log", "/state", "state/mivora/log/mivora.log"},
        {"path is a folder", "dir", std::nullopt, "home/.local/state/mivora/log/mivora.log"},
        {"relative state home", "blocker/mivora.log", "state",
         "home/.local/state/mivora/log/mivora.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testing_support::TempDir dir;
        dir.write("blocker", "a file");
        fs::create_directory(dir.path() / "dir");
        testing_support::ScopedEnvironment environment("HOME", (dir.path() / "home").string());
        if (!c.stateHome)
            environment.unset("XDG_STATE_HOME");
        else if (c.stateHome->starts_with('/'))
            environment.set("XDG_STATE_HOME", dir.path().string() + *c.stateHome);
        else
            environment.set("XDG_STATE_HOME", *c.stateHome);
        const auto configured = dir.path() / c.configured;
        const auto expected = dir.path() / c.expected;
        const testing_support::LogCapture capture;

        mivora::support::setupLogging(configured.string());
        mivora::support::log().warn("a line after the start");

        EXPECT_EQ(occurrences(capture.text(), "Cannot open the log file"), 1U) << capture.text();
        EXPECT_TRUE(capture.contains("Cannot open the log file " + configured.string() + ": "))
            << capture.text();
        EXPECT_TRUE(capture.contains("The log goes to " + expected.string())) << capture.text();
        const auto text = fileText(expected);
        EXPECT_NE(text.find("The log goes to " + expected.string()), std::string::npos) << text;
        EXPECT_NE(text.find("a line after the start"), std::string::npos) << text;
        for (const auto& folder : {expected.parent_path(), expected.parent_path().parent_path()}) {
            struct stat st {};
            ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
            EXPECT_EQ(st.st_mode & 07777, 0700U) << folder;
        }
    }
}

// When the user's own file cannot be opened either, both are named and the console keeps the log.
TEST(Log, withoutAnyFileBothAreNamedAndTheConsoleKeepsTheLog) {
    const testing_support::TempDir dir;
    dir.write("blocker", "a file");
    testing_support::ScopedEnvironment environment("XDG_STATE_HOME",
                                                   (dir.path() / "blocker").string());
    const testing_support::LogCapture capture;
    mivora::support::setupLogging((dir.path() / "blocker" / "mivora.log").string());
    const auto b = (dir.path() / "blocker").string();
    EXPECT_TRUE(capture.contains("Cannot open the log file " + b + "/mivora.log: "))
        << capture.text();
    EXPECT_TRUE(capture.contains(", nor " + b + "/mivora/log/mivora.log: ")) << capture.text();
    EXPECT_TRUE(capture.contains("The log goes to the console only")) << capture.text();
}

}  // namespace
