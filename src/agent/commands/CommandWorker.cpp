#include "agent/commands/CommandWorker.hpp"

#include <pthread.h>

#include <algorithm>

#include "support/Guarded.hpp"
#include "support/Log.hpp"

namespace mivora::agent::commands {

CommandWorker::CommandWorker(std::string threadName) : name_(std::move(threadName)) {}

CommandWorker::~CommandWorker() { stop(); }

void CommandWorker::stop() {
    {
        std::lock_guard l(mutex_);
        stopping_ = true;
        std::deque<Item>().swap(queue_);
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();  // the running task ends the thread on its return
        else
            thread_.join();
    }
}

std::size_t CommandWorker::post(Tag tag, std::function<void()> task) {
    std::size_t n = 0;
    {
        std::lock_guard l(mutex_);
        if (stopping_) return 0;
        queue_.push_back({tag, std::move(task)});
        n = queue_.size();
        mostWaiting_ = std::max(mostWaiting_, n);
        // Started by the first command, once the link is up, not during the start.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_one();
    return n;
}

std::size_t CommandWorker::drop(Tag tag) {
    std::deque<Item> dropped;  // destroyed outside the lock
    std::lock_guard l(mutex_);
    auto kept = std::stable_partition(queue_.begin(), queue_.end(),
                                      [tag](const Item& i) { return i.tag != tag; });
    const auto n = static_cast<std::size_t>(queue_.end() - kept);
    std::move(kept, queue_.end(), std::back_inserter(dropped));
    queue_.erase(kept, queue_.end());
    if (queue_.empty()) std::deque<Item>().swap(queue_);  // give the memory back
    return n;
}

std::size_t CommandWorker::waiting() const {
    std::lock_guard l(mutex_);
    return queue_.size();
}

std::size_t CommandWorker::mostWaiting() const {
    std::lock_guard l(mutex_);
    return mostWaiting_;
}

void CommandWorker::run() {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock l(mutex_);
            cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front().task);
            queue_.pop_front();
        }
        support::guarded("", task);
    }
}

}  // namespace mivora::agent::commands
