#pragma once
#include <chrono>
#include <functional>

namespace mivora::agent::system {

/// Carries out the menu's stop entry: a short wait, then the close of the application.
class ShutdownManager {
  public:
    using Close = std::function<void()>;

    explicit ShutdownManager(Close close, std::chrono::milliseconds wait = kWait);

    /// Waits, then closes the application, which halts the process: does not come back unless
    /// the close was replaced.
    void performShutdown();

    static constexpr std::chrono::milliseconds kWait{500};

  private:
    Close close_;
    std::chrono::milliseconds wait_;
};

}  // namespace mivora::agent::system
