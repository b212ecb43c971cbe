#include <gtest/gtest.h>

#include <future>
#include <memory>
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

// The handler a command belongs to may end with that command: the task stops its worker, and the
// worker goes (let go by another thread, or by the task itself) before the task returns. The
// thread then ends on the task's return without touching what has gone.
TEST(CommandWorker, aTaskThatStopsItsWorkerMayOutliveIt) {
    for (const bool byTheTask : {false, true}) {
        SCOPED_TRACE(byTheTask ? "let go by the task" : "let go by another thread");
        auto worker = std::make_unique<CommandWorker>("outlived-worker");
        std::promise<void> go;
        std::promise<void> stopped;
        std::promise<void> gone;
        testing_support::EventWaiter returning;
        testing_support::EventWaiter later;
        worker->post(nullptr, [&, go = go.get_future().share(), gone = gone.get_future().share()] {
            go.wait();
            worker->stop();
            if (byTheTask) {
                worker.reset();
            } else {
                stopped.set_value();
                gone.wait();
            }
            returning.notify();
        });
        worker->post(nullptr, [&] { later.notify(); });  // dropped by the stop
        go.set_value();
        if (!byTheTask) {
            stopped.get_future().wait();
            worker.reset();
            gone.set_value();
        }
        ASSERT_TRUE(returning.waitFor());
        EXPECT_TRUE(
            testing_support::eventually([] { return threadsNamed("outlived-worker") == 0; }));
        EXPECT_EQ(later.count(), 0U);
    }
}
