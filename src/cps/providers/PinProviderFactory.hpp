#pragma once
#include <functional>
#include <memory>
#include <string_view>

#include "cps/PinProvider.hpp"

namespace mivora::cps::providers {

/// Chooses the PIN provider from the configuration value: "swing" (exactly) is the desktop's
/// PIN window, anything else NoPinProvider. The desktop supplies the window; without one,
/// "swing" gets a headless provider that cancels.
class PinProviderFactory {
  public:
    using WindowMaker = std::function<std::shared_ptr<PinProvider>(bool systray)>;

    PinProviderFactory() = default;
    explicit PinProviderFactory(WindowMaker window) : window_(std::move(window)) {}

    [[nodiscard]] std::shared_ptr<PinProvider> make(std::string_view whichProvider,
                                                    bool systray) const;

  private:
    WindowMaker window_;
};

}  // namespace mivora::cps::providers
