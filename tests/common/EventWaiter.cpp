#include "common/EventWaiter.hpp"

#include <thread>

namespace testing_support {

void EventWaiter::notify() {
    // Under the lock: a waiter that wakes may end the waiter's life at once, and the signal must
    // be over by then.
    std::lock_guard lock(mutex_);
    ++count_;
    signalled_.notify_all();
}

bool EventWaiter::waitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return signalled_.wait_for(lock, timeout, [&] { return count_ >= count; });
}

std::size_t EventWaiter::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testing_support
