/*
 * Keeps tasks in a multimap ordered by due time and runs them one at a time on a single worker
 * thread. The scheduling calls all go through add(), which queues an entry and wakes run(); run()
 * takes the earliest entry, executes it unlocked and requeues it if it is periodic. The mutex
 * guards the queue and the running mark, while each handle shares an atomic flag with its entry,
 * so cancelling needs no lock.
 */
#include "support/Scheduler.hpp"

#include <pthread.h>

#include "support/Guarded.hpp"
#include "support/Log.hpp"

namespace mivora::support {

void Scheduler::Handle::cancel() {
    if (flag_) flag_->store(true);
}

Scheduler::Scheduler(std::string threadName) : name_(std::move(threadName)) {}

Scheduler::~Scheduler() {
    shutdown();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

Scheduler::Handle Scheduler::schedule(Clock::duration delay, Task task) {
    // A zero period marks a one-shot task: run() never requeues it.
    return scheduleWithFixedDelay(delay, Clock::duration::zero(), std::move(task));
}

Scheduler::Handle Scheduler::scheduleWithFixedDelay(Clock::duration initialDelay,
                                                    Clock::duration period, Task task) {
    return add(initialDelay, period, false, std::move(task));
}

Scheduler::Handle Scheduler::scheduleAtFixedRate(Clock::duration initialDelay,
                                                 Clock::duration period, Task task) {
    return add(initialDelay, period, true, std::move(task));
}

Scheduler::Handle Scheduler::add(Clock::duration initialDelay, Clock::duration period,
                                 bool fixedRate, Task task) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            // After shutdown the handle is still valid() but already cancelled, and the task is
            // dropped.
            flag->store(true);
            return Handle(flag);
        }
        queue_.emplace(Clock::now() + initialDelay,
                       Entry{std::move(task), period, flag, fixedRate});
        // Started by the first task, not at construction: the start of the process has no
        // thread to pay for that nothing uses yet.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_all();
    return Handle(flag);
}

void Scheduler::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // A running task is out of the queue, so its flag stays unset; stopped_ is what keeps
        // run() from requeuing it.
        for (auto& [_, e] : queue_) e.cancelled->store(true);
        queue_.clear();
    }
    cv_.notify_all();
}

std::size_t Scheduler::pendingTasks() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + (running_ ? 1 : 0);
}

void Scheduler::release() {
    shutdown();
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.detach();
}

void Scheduler::run() {
    // Linux limits thread names to 15 characters plus the terminator and rejects longer ones.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    while (!stopped_) {
        if (queue_.empty()) {
            cv_.wait(lock);
            continue;
        }
        auto due = queue_.begin()->first;
        if (Clock::now() < due) {
            // An earlier task or a shutdown can end this wait, so the loop checks everything
            // again.
            cv_.wait_until(lock, due);
            continue;
        }
        auto node = queue_.extract(queue_.begin());
        Entry& e = node.mapped();
        if (e.cancelled->load()) continue;
        running_ = true;
        // Unlocked so that the task itself can schedule or shut down without deadlock.
        lock.unlock();
        guarded("Scheduled task failed", e.task);
        lock.lock();
        running_ = false;
        if (e.period != Clock::duration::zero() && !e.cancelled->load() && !stopped_) {
            // With period 5, a run due at 10 that ends at 17 is next due at 15 for fixed rate, so
            // at once, but at 22 for fixed delay.
            node.key() = (e.fixedRate ? node.key() : Clock::now()) + e.period;
            queue_.insert(std::move(node));
        }
    }
}

}  // namespace mivora::support
