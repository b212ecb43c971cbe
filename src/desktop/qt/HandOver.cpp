#include "desktop/qt/HandOver.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <atomic>
#include <cstdint>

#include "support/Guarded.hpp"

namespace mivora::desktop::qt {

namespace {
std::atomic<HandOver*> open{nullptr};
}  // namespace

HandOver::HandOver() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without a descriptor, tasks take Qt's queue.
    if (wake_ < 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(wake_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { runPosted(); });
    open.store(this);
}

HandOver::~HandOver() {
    HandOver* self = this;
    open.compare_exchange_strong(self, nullptr);
    notifier_.reset();
    // What is still queued is taken under the lock it was queued under, and dropped outside it:
    // a dropped task may let a waiting thread go.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(tasks_);
        if (wake_ >= 0) ::close(wake_);
        wake_ = -1;
    }
}

HandOver* HandOver::current() { return open.load(); }

void HandOver::post(std::function<void()> task) {
    // The wake-up too under the lock, so that the end of the hand-over comes after it in an
    // order the race detector sees (the event thread is woken through the kernel).
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

void HandOver::runPosted() {
    std::uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        support::guarded("Desktop task failed", [&] {
            if (task) task();
        });
    }
}

void postToEventThread(QObject* context, std::function<void()> task) {
    if (auto* handOver = HandOver::current()) {
        handOver->post(std::move(task));
        return;
    }
    QMetaObject::invokeMethod(
        context,
        [task = std::move(task)] {
            support::guarded("Desktop task failed", [&] {
                if (task) task();
            });
        },
        Qt::QueuedConnection);
}

}  // namespace mivora::desktop::qt
