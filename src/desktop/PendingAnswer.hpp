#pragma once
#include <future>
#include <optional>

namespace mivora::desktop {

/// The answer to the one open question of a window: opened by the asking thread, given once
/// by the event thread, waited for by the asker. An answer given before the asker waits is
/// kept; the wait ends only with an answer. open() and give() run under the window's lock.
template <class T>
class PendingAnswer {
  public:
    /// Opens a new question (dropping an unanswered one) and returns what to wait on.
    [[nodiscard]] std::future<T> open() {
        promise_ = std::promise<T>();
        open_ = true;
        return promise_.get_future();
    }

    /// Gives the answer to the open question; false (the answer left as it is) when none is open.
    bool give(T&& answer) {
        if (!open_) return false;
        open_ = false;
        promise_.set_value(std::move(answer));
        return true;
    }

    [[nodiscard]] bool isOpen() const { return open_; }

  private:
    std::promise<T> promise_;
    bool open_ = false;
};

}  // namespace mivora::desktop
