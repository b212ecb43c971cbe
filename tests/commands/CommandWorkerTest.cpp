#include <gtest/gtest.h>

#include <string>

#include "agent/commands/CommandWorker.hpp"
#include "common/EventWaiter.hpp"
#include "common/Threads.hpp"

using mivora::agent::commands::CommandWorker;

using testing_support::threadsNamed;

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
