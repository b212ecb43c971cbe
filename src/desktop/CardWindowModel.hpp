#pragma once
#include <functional>
#include <future>
#include <mutex>

#include "desktop/CardWindowView.hpp"
#include "desktop/PendingAnswer.hpp"
#include "support/Log.hpp"

namespace mivora::desktop {

// The debug lines "_putLock()", "notifyLock()" and "notifyAndDispose()" are fixed texts: keep them
// exactly.

/// What the three card windows share: the state drawn by the view, the one open question, and
/// one lock for every window of a kind (`Kind`, the derived window), under which the answer is
/// given, the state changes and the window hides. Nobody waits while holding it.
template <class Kind, class Answer>
class CardWindowModel {
  public:
    [[nodiscard]] CardWindowState state() const {
        std::lock_guard lock(lock_);
        return state_;
    }

    /// "Annuler": the window hides and is released, and the open question is answered "cancel".
    void onCancel() {
        std::lock_guard lock(lock_);
        static_cast<Kind&>(*this).cancelled(state_);
        answer(Answer{}, true);
    }

    /// The window system asks to close the window: "Annuler", then the end of the process.
    void onCloseRequest() {
        onCancel();
        exit();
    }

  protected:
    CardWindowModel(CardWindowView& view, std::function<void()> exit)
        : view_(view), exit_(std::move(exit)) {}

    /// Opens a question, shows the window changed as told, and returns what to wait on.
    template <class Change>
    [[nodiscard]] std::future<Answer> ask(Change change) {
        std::lock_guard lock(lock_);
        auto answer = answer_.open();
        state_.shown = true;
        change(state_);
        view_.render(state_);
        return answer;
    }

    /// Changes the window as told.
    template <class Change>
    void update(Change change) {
        std::lock_guard lock(lock_);
        change(state_);
        view_.render(state_);
    }

    /// Waits for the answer, without time limit.
    static Answer wait(std::future<Answer>& answer) {
        support::log().debug("_putLock()");
        return answer.get();
    }

    /// Hides the window (releasing it too when told) and answers the open question, if any;
    /// under lock_. False when no question was open.
    bool answer(Answer&& given, bool release) {
        support::log().debug(release ? "notifyAndDispose()" : "notifyLock()");
        state_.shown = false;
        if (release) ++state_.releases;
        view_.render(state_);
        return answer_.give(std::move(given));
    }

    /// Whether a question waits for its answer; under lock_.
    [[nodiscard]] bool questionOpen() const { return answer_.isOpen(); }

    /// Draws the state as it stands; under lock_.
    void redraw() { view_.render(state_); }

    /// What "Annuler" changes in the window besides hiding it (a window kind may add to it);
    /// under lock_.
    static void cancelled(CardWindowState& /*state*/) {}

    /// The end of the process after a close request.
    void exit() const {
        if (exit_) exit_();
    }

    static inline std::mutex lock_;
    CardWindowState state_;

  private:
    CardWindowView& view_;
    std::function<void()> exit_;
    PendingAnswer<Answer> answer_;
};

}  // namespace mivora::desktop
