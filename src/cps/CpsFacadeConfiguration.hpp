#pragma once
#include <memory>
#include <optional>
#include <string>

#include "cps/CpsFactory.hpp"
#include "cps/providers/PinProviderFactory.hpp"
#include "support/Configuration.hpp"

namespace mivora::cps {

/// Builds the process's CPS facade from the configuration and registers the card signature
/// provider.
class CpsFacadeConfiguration {
  public:
    CpsFacadeConfiguration(const support::Configuration& configuration,
                           providers::PinProviderFactory pinProviders = {});

    /// The configured module path; the resolved path once the facade is built.
    std::optional<std::string> module;
    std::string whichProvider;
    bool systray = false;

    [[nodiscard]] CpsFactory::CpsRunningContext cpsContext();
    /// The facade (none when the module could not be loaded); the signature provider is
    /// registered either way.
    [[nodiscard]] std::shared_ptr<CpsFacade> cpsFacade();

  private:
    providers::PinProviderFactory pinProviders_;
};

}  // namespace mivora::cps
