#pragma once
#include <functional>

namespace mivora::desktop {

/// The desktop's event loop, which runs on the main thread.
class EventLoop {
  public:
    virtual ~EventLoop() = default;

    /// Runs the event loop on the calling (main) thread until quit().
    virtual void run() = 0;
    /// Ends run(); callable from any thread, also before run().
    virtual void quit() = 0;
    /// Runs the task on the event thread (at once when called there); never throws.
    virtual void runOnEventThread(std::function<void()> task) = 0;
};

}  // namespace mivora::desktop
