#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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
    /// thread. Idempotent.
    void stop();

  private:
    struct Item {
        Tag tag;
        std::function<void()> task;
    };
    void run();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    std::size_t mostWaiting_ = 0;
    bool stopping_ = false;
    std::string name_;
    std::thread thread_;
};

}  // namespace mivora::agent::commands
