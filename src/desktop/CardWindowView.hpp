#pragma once
#include "desktop/CardWindowState.hpp"

namespace mivora::desktop {

/// Draws a card window. render() is called from any thread, under the model's lock: a view
/// carries the state over to its event thread and never calls back into the model from it.
class CardWindowView {
  public:
    virtual ~CardWindowView() = default;
    virtual void render(const CardWindowState& state) = 0;
};

}  // namespace mivora::desktop
