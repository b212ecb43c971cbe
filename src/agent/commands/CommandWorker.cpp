/*
 * Runs queued tasks on one background thread, which the first post starts. The worker and its
 * thread share a Queue, whose mutex guards the items, the stopping flag and the high-water mark.
 * post and stop wake the thread through the condition variable, and run takes one task at a time
 * and carries it out with the mutex free. Once stopping is set it stays set, so a stopped worker
 * cannot be started again.
 */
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
        std::lock_guard l(queue_->mutex);
        queue_->stopping = true;
        std::deque<Item>().swap(queue_->items);
    }
    queue_->cv.notify_all();
    // Read without the lock: with stopping set, post can no longer start a thread. After a join or
    // detach this is false, which makes a second stop harmless.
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
        std::lock_guard l(queue_->mutex);
        // Zero means refused, since an accepted task counts itself and gives at least 1.
        if (queue_->stopping) return 0;
        queue_->items.push_back({tag, std::move(task)});
        n = queue_->items.size();
        queue_->mostWaiting = std::max(queue_->mostWaiting, n);
        // Started by the first command, once the link is up, not during the start.
        if (!thread_.joinable())
            thread_ = std::thread([queue = queue_, name = name_] { run(*queue, name); });
    }
    queue_->cv.notify_one();
    return n;
}

std::size_t CommandWorker::drop(Tag tag) {
    // Declared before the lock guard and so destroyed after it: a task's captured objects may call
    // back into the worker, which would deadlock under the mutex.
    std::deque<Item> dropped;  // destroyed outside the lock
    std::lock_guard l(queue_->mutex);
    auto& items = queue_->items;
    // With tags A B A B, drop(A) reorders to B B A A and returns 2; the kept tasks stay in their
    // order.
    auto kept = std::stable_partition(items.begin(), items.end(),
                                      [tag](const Item& i) { return i.tag != tag; });
    const auto n = static_cast<std::size_t>(items.end() - kept);
    std::move(kept, items.end(), std::back_inserter(dropped));
    items.erase(kept, items.end());
    if (items.empty()) std::deque<Item>().swap(items);  // give the memory back
    return n;
}

std::size_t CommandWorker::waiting() const {
    std::lock_guard l(queue_->mutex);
    return queue_->items.size();
}

std::size_t CommandWorker::mostWaiting() const {
    std::lock_guard l(queue_->mutex);
    return queue_->mostWaiting;
}

void CommandWorker::run(Queue& queue, const std::string& name) {
    // Linux allows 15 characters plus the terminator and rejects a longer thread name outright,
    // hence the cut.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock l(queue.mutex);
            queue.cv.wait(l, [&] { return queue.stopping || !queue.items.empty(); });
            if (queue.stopping) return;
            task = std::move(queue.items.front().task);
            queue.items.pop_front();
        }
        support::guarded("", task);
    }
}

}  // namespace mivora::agent::commands
