#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace mivora::support {

/// One thread, started by the first task, that runs delayed and periodic tasks in time order. A
/// task's exception is logged, never propagated. The clock is steady.
class Scheduler {
  public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;

    /// A handle that cancels its task; cancelling a finished task does nothing.
    class Handle {
      public:
        Handle() = default;
        void cancel();
        [[nodiscard]] bool valid() const { return flag_ != nullptr; }

      private:
        friend class Scheduler;
        explicit Handle(std::shared_ptr<std::atomic<bool>> f) : flag_(std::move(f)) {}
        std::shared_ptr<std::atomic<bool>> flag_;
    };

    explicit Scheduler(std::string threadName = "scheduler");
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    Handle schedule(Clock::duration delay, Task task);
    /// First run after initialDelay, then every period (fixed delay between runs).
    Handle scheduleWithFixedDelay(Clock::duration initialDelay, Clock::duration period, Task task);
    /// First run after initialDelay, then every period from the previous planned start; a late
    /// run starts as soon as the thread is free, runs never overlap.
    Handle scheduleAtFixedRate(Clock::duration initialDelay, Clock::duration period, Task task);

    /// Cancels every pending task and stops the thread; does not wait for a running task
    /// when called from another task.
    void shutdown();
    [[nodiscard]] bool isShutdown() const { return stopped_.load(); }
    /// The tasks waiting for their time or running; a cancelled one counts until its time comes.
    [[nodiscard]] std::size_t pendingTasks() const;
    /// Shuts down and lets the thread end on its own, never awaited: only for a process that
    /// halts next, since the thread may still use this scheduler.
    void release();

  private:
    struct Entry {
        Task task;
        Clock::duration period{};
        std::shared_ptr<std::atomic<bool>> cancelled;
        bool fixedRate = false;
    };
    Handle add(Clock::duration initialDelay, Clock::duration period, bool fixedRate, Task task);
    void run();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, Entry> queue_;
    bool running_ = false;  // a task is running, out of the queue
    std::atomic<bool> stopped_{false};
    std::string name_;
    std::thread thread_;
};

}  // namespace mivora::support
