#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "desktop/CardWindowView.hpp"

namespace mivora::desktop::testing {

/// Records what the model draws and lets a test wait until the window looks a certain way.
class FakeView final : public CardWindowView {
  public:
    void render(const CardWindowState& state) override {
        {
            std::lock_guard lock(mutex_);
            state_ = state;
            ++renders_;
        }
        cv_.notify_all();
    }

    /// Waits until the drawn state satisfies the predicate; false after a generous bound (a
    /// fault, never the normal path).
    bool waitFor(const std::function<bool(const CardWindowState&)>& predicate) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return predicate(state_); });
    }

    bool waitShown() {
        return waitFor([](const CardWindowState& s) { return s.shown; });
    }

    [[nodiscard]] CardWindowState drawn() {
        std::lock_guard lock(mutex_);
        return state_;
    }

    [[nodiscard]] int renders() {
        std::lock_guard lock(mutex_);
        return renders_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    CardWindowState state_;
    int renders_ = 0;
};

}  // namespace mivora::desktop::testing
