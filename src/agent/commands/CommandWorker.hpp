#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace mivora::agent::commands {

/// One thread, started by the first task, that carries out queued tasks one at a time, in the order
/// they were queued. A task's failure is logged and never ends the thread. Each task carries a tag
/// (the connection it came on) so that the waiting tasks of one tag can be dropped together.
class CommandWorker {
  public:
    using Tag = const void*;

    explicit CommandWorker(std::string threadName = "command");
    ~CommandWorker();
    CommandWorker(const CommandWorker&) = delete;
    CommandWorker& operator=(const CommandWorker&) = delete;

    /// Queues a task; returns how many tasks wait, this one included. Ignored once stopped.
    std::size_t post(Tag tag, std::function<void()> task);
    /// Removes the waiting tasks of tag (not the running one); returns how many.
    std::size_t drop(Tag tag);
    [[nodiscard]] std::size_t waiting() const;
    /// The most tasks that have waited at one time.
    [[nodiscard]] std::size_t mostWaiting() const;
    /// Drops every waiting task, waits for the running one (unless called from it) and ends the
    /// thread. Idempotent. A task may stop its worker and let it go: the thread then ends when
    /// that task returns, without touching the worker again.
    void stop();

  private:
    struct Item {
        Tag tag;
        std::function<void()> task;
    };
    /// What the thread shares with the worker, and keeps while it runs: the worker may be gone
    /// before the task that stopped it returns.
    struct Queue {
        mutable std::mutex mutex;
        std::condition_variable cv;
        std::deque<Item> items;
        std::size_t mostWaiting = 0;
        bool stopping = false;
    };
    static void run(Queue& queue, const std::string& name);

    const std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    const std::string name_;
    std::thread thread_;
};

}  // namespace mivora::agent::commands
