#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace testing_support {

/// Counts events signalled from any thread and lets a test wait for them instead of sleeping.
class EventWaiter {
  public:
    /// Signals one event.
    void notify();
    /// Waits until `count` events in all have been signalled; false when the time ran out.
    bool waitFor(std::size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    [[nodiscard]] std::size_t count() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable signalled_;
    std::size_t count_ = 0;
};

/// Polls `condition` until it holds; only for what no event tells (another process's output,
/// say). False when the time ran out.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testing_support
