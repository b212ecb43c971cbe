#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/commands/CommandWorker.hpp"
#include "common/EventWaiter.hpp"

using mivora::agent::commands::CommandWorker;

namespace {
/// The threads of this process that carry a name.
int threadsNamed(const std::string& name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        n += comm == name;
    }
    return n;
}
}  // namespace

// Built with the link during the start, the worker takes its thread with the first command.
TEST(CommandWorker, startsItsThreadWithItsFirstTaskAndNeverOnceStopped) {
    {
        CommandWorker stopped("stopped-worker");
        stopped.stop();
        EXPECT_EQ(stopped.post(nullptr, [] {}), 0U);
    }
    testing_support::EventWaiter ran;
    CommandWorker worker("lazy-worker");
    EXPECT_EQ(threadsNamed("lazy-worker"), 0);
    worker.post(nullptr, [&] { ran.notify(); });
    ASSERT_TRUE(ran.waitFor());
    EXPECT_EQ(threadsNamed("lazy-worker"), 1);
    EXPECT_EQ(threadsNamed("stopped-worker"), 0);
}
