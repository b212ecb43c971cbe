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
    std::atomic<int> runs{0}, cancelledRuns{0};
    testing_support::EventWaiter periodicRan, laterRan;
    auto h = s.schedule(10ms, [&] { ++cancelledRuns; });
    h.cancel();
    auto periodic = s.scheduleWithFixedDelay(0ms, 1ms, [&] {
        ++runs;
        periodicRan.notify();
    });
    s.schedule(20ms, [&] { laterRan.notify(); });  // due after the cancelled one
    ASSERT_TRUE(periodicRan.waitFor(2));
    ASSERT_TRUE(laterRan.waitFor());
    periodic.cancel();
    EXPECT_EQ(cancelledRuns.load(), 0);
    int seen = runs.load();
    // Nothing signals a task that does not run: give a cancelled one the time it would take.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runs.load(), seen);
    s.shutdown();
    s.schedule(0ms, [&] { ++runs; });
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runs.load(), seen);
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
