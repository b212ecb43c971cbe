#pragma once
#include "cps/PinProvider.hpp"

namespace mivora::cps::providers {

/// Stands in for the PIN window when there is no desktop: messages are logged and every PIN
/// request is cancelled.
class HeadlessPinProvider final : public PinProvider {
  public:
    std::optional<support::SecretText> getPin() override;
    void showError(std::string_view message) override;
};

}  // namespace mivora::cps::providers
