#pragma once
#include <QObject>
#include <functional>
#include <memory>

#include "desktop/CardWindowView.hpp"
#include "desktop/qt/HandOver.hpp"

namespace mivora::desktop::qt {

/// A card window built when it is first shown: its widgets and its picture cost memory and
/// start-up time that many sessions never need. Until then the states it is given are only
/// dropped: the first shown state holds everything the window draws.
template <class Window>
class LateWindowView final : public CardWindowView {
  public:
    /// Built on the event thread; `wire` connects the window once it is built.
    explicit LateWindowView(std::function<void(Window&)> wire) : wire_(std::move(wire)) {}

    void render(const CardWindowState& state) override {
        // Queued, also on the event thread: the model calls this under its lock. What is still
        // queued when the desktop ends is dropped, unrun.
        postToEventThread(&events_, [this, state] { draw(state); });
    }

    /// The window, once built (event thread).
    [[nodiscard]] Window* window() const { return window_.get(); }

  private:
    void draw(const CardWindowState& state) {
        if (!window_) {
            if (!state.shown) return;
            window_ = std::make_unique<Window>();
            if (wire_) wire_(*window_);
        }
        window_->draw(state);
    }

    std::function<void(Window&)> wire_;
    std::unique_ptr<Window> window_;
    QObject events_;
};

}  // namespace mivora::desktop::qt
