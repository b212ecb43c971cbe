#pragma once
// Waits of the Qt view tests, run on the event thread: the loop goes on meanwhile.
#include <gtest/gtest.h>

#include <QTest>
#include <chrono>
#include <future>

namespace mivora::desktop::qt {

/// Runs the event loop until the future is ready, then gives its value.
template <class T>
T answered(std::future<T>& future) {
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        20000));
    return future.get();
}

}  // namespace mivora::desktop::qt
