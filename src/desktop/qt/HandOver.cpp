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
    if (wake_ >= 0) ::close(wake_);
}

HandOver* HandOver::current() { return open.load(); }

void HandOver::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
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
