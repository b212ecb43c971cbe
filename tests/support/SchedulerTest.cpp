#include <gtest/gtest.h>

#include <future>
#include <string>

#include "common/EventWaiter.hpp"
#include "common/Threads.hpp"
#include "support/Scheduler.hpp"

using namespace mivora::support;
using namespace std::chrono_literals;

using testing_support::threadsNamed;

TEST(Scheduler, runsTasksInDueOrderAndSurvivesAThrowingTask) {
    Scheduler s;
    std::mutex m;
    std::vector<int> order;
    std::promise<void> done;
    s.schedule(20ms, [&] {
        std::lock_guard l(m);
        order.push_back(2);
        done.set_value();
    });
    s.schedule(0ms, [] { throw std::runtime_error("boom"); });
    s.schedule(5ms, [&] {
        std::lock_guard l(m);
        order.push_back(1);
    });
    done.get_future().wait();
    std::lock_guard l(m);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Scheduler, cancelledAndShutDownTasksNeverRun) {
    Scheduler s;
    std::atomic<int> cancelledRuns{0};
    testing_support::EventWaiter laterRan;
    auto h = s.schedule(10ms, [&] { ++cancelledRuns; });
    h.cancel();
    s.schedule(20ms, [&] { laterRan.notify(); });  // due after the cancelled one
    ASSERT_TRUE(laterRan.waitFor());
    EXPECT_EQ(cancelledRuns.load(), 0);

    // A periodic task cancelled during its second run: once that run is over, nothing is left.
    std::atomic<int> runs{0};
    std::promise<Scheduler::Handle> periodic;
    std::shared_future<Scheduler::Handle> handle = periodic.get_future().share();
    periodic.set_value(s.scheduleWithFixedDelay(0ms, 1ms, [&, handle] {
        if (++runs == 2) Scheduler::Handle(handle.get()).cancel();
    }));
    EXPECT_TRUE(testing_support::eventually([&] { return s.pendingTasks() == 0; }))
        << s.pendingTasks() << " pending after " << runs.load() << " runs";
    EXPECT_EQ(runs.load(), 2);

    // Shutting down drops what waits, and nothing is taken afterwards.
    s.schedule(1h, [&] { ++runs; });
    EXPECT_EQ(s.pendingTasks(), 1U);
    s.shutdown();
    EXPECT_EQ(s.pendingTasks(), 0U);
    s.schedule(0ms, [&] { ++runs; });
    EXPECT_EQ(s.pendingTasks(), 0U);
}

// The agent builds its schedulers at start; a thread comes with a scheduler's first task only.
TEST(Scheduler, startsItsThreadWithItsFirstTask) {
    {
        Scheduler unused("unused");
        unused.shutdown();
        unused.schedule(0ms, [] {});
    }
    testing_support::EventWaiter ran;
    Scheduler s("lazy-scheduler");
    EXPECT_EQ(threadsNamed("lazy-scheduler"), 0);
    s.schedule(0ms, [&] { ran.notify(); });
    ASSERT_TRUE(ran.waitFor());
    EXPECT_EQ(threadsNamed("lazy-scheduler"), 1);
    EXPECT_EQ(threadsNamed("unused"), 0);
}
