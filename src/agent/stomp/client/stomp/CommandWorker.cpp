/*
 * Runs posted tasks on a single thread of its own. post() appends to the queue under the mutex and
 * wakes run(), which takes tasks from the front. The destructor sets stopping_, wakes the thread
 * and joins it, so it must not run on the worker itself.
 */
#include "agent/stomp/client/stomp/CommandWorker.hpp"

#include <pthread.h>

#include "support/Log.hpp"

namespace mivora::agent::stomp::client::stomp {

CommandWorker::CommandWorker(std::string threadName) : name_(std::move(threadName)) {
    thread_ = std::thread([this] { run(); });
}

CommandWorker::~CommandWorker() {
    {
        std::lock_guard l(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CommandWorker::post(std::function<void()> task) {
    {
        std::lock_guard l(mutex_);
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
}

void CommandWorker::run() {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock l(mutex_);
            cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
            // Tests the queue, not stopping_: tasks still queued at shutdown are carried out
            // before the thread ends.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            support::log().error("{}", e.what());
        } catch (...) {
            support::log().error("unknown failure in {}", name_);
        }
    }
}

}  // namespace mivora::agent::stomp::client::stomp
