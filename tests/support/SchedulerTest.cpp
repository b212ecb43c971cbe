#include <gtest/gtest.h>

#include <future>

#include "support/Scheduler.hpp"

using namespace mivora::support;
using namespace std::chrono_literals;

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
    std::atomic<int> runs{0};
    auto h = s.schedule(10ms, [&] { ++runs; });
    h.cancel();
    auto periodic = s.scheduleWithFixedDelay(0ms, 1ms, [&] { ++runs; });
    std::this_thread::sleep_for(30ms);
    periodic.cancel();
    int seen = runs.load();
    EXPECT_GT(seen, 1);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runs.load(), seen);
    s.shutdown();
    s.schedule(0ms, [&] { ++runs; });
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runs.load(), seen);
}
