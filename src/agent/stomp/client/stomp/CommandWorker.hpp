#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace mivora::agent::stomp::client::stomp {

/// One thread that carries out queued tasks one at a time, in the order they were queued. A
/// task's failure is logged and never ends the thread.
class CommandWorker {
  public:
    explicit CommandWorker(std::string threadName = "command");
    ~CommandWorker();
    CommandWorker(const CommandWorker&) = delete;
    CommandWorker& operator=(const CommandWorker&) = delete;

    void post(std::function<void()> task);

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::string name_;
    std::thread thread_;
};

}  // namespace mivora::agent::stomp::client::stomp
