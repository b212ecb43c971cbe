#pragma once
#include <memory>

#include "cps/CpsOperationProviderSpi.hpp"
#include "cps/security/Security.hpp"

namespace mivora::cps::security {

/// The provider "Mivora - CPS": one "SHA256WithRSA" signature service made on the card.
class CpsSecurityProvider final : public Provider {
  public:
    static constexpr const char* kName = "Mivora - CPS";
    static constexpr const char* kVersion = "3.0";

    /// The facade is held weakly: the application owns it.
    explicit CpsSecurityProvider(std::weak_ptr<CpsOperationProviderSpi> cps);

    /// Registers a provider unless one of this kind and version is there; returns the one in use.
    static std::shared_ptr<CpsSecurityProvider> registerIfNone(
        const std::shared_ptr<CpsOperationProviderSpi>& cps);

    /// A new engine for the service of that type and algorithm.
    [[nodiscard]] std::unique_ptr<SignatureSpi> newInstance(std::string_view type,
                                                            std::string_view algorithm) const;

  private:
    std::weak_ptr<CpsOperationProviderSpi> cps_;
};

}  // namespace mivora::cps::security
