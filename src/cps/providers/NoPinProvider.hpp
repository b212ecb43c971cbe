#pragma once
#include "cps/PinProvider.hpp"

namespace mivora::cps::providers {

/// The provider when no PIN dialog is wanted: never gives a PIN; a shown message naming one of
/// the error names raises that failure, any other is only logged.
class NoPinProvider final : public PinProvider {
  public:
    NoPinProvider();
    std::optional<support::SecretText> getPin() override;
    void showError(std::string_view message) override;
};

}  // namespace mivora::cps::providers
