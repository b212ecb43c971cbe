#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QObject;
class QSocketNotifier;

namespace mivora::desktop::qt {

/// Tasks handed to the event thread from any thread, run there in the order given. A task and
/// what it holds pass under a lock of ours, and the event thread is woken through a descriptor
/// of ours: every hand-over is ordered in a way the race detector sees too (Qt's own queue is
/// ordered by locks it cannot see). Built and ended on the event thread; tasks still waiting at
/// its end are dropped.
class HandOver {
  public:
    HandOver();
    ~HandOver();
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

    /// Queues the task and wakes the event thread; never waits.
    void post(std::function<void()> task);

    /// The hand-over of the open desktop, if any.
    static HandOver* current();

  private:
    void runPosted();

    int wake_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

/// Runs the task on the event thread, queued, its failure logged: through the desktop's
/// hand-over when one is open, else through Qt's queue to `context` (a window built without the
/// desktop).
void postToEventThread(QObject* context, std::function<void()> task);

}  // namespace mivora::desktop::qt
