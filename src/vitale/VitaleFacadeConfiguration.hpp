#pragma once
#include <memory>
#include <string>

#include "vitale/VitaleFacade.hpp"
#include "vitale/VitaleFacadeOptions.hpp"

namespace mivora::support {
class Configuration;
}

namespace mivora::vitale {

/// Builds the one Vitale facade of the agent from its settings, with its dialog provider.
class VitaleFacadeConfiguration {
  public:
    /// `windows`, the desktop's card windows, serve the "swing" provider; without them every
    /// question is cancelled.
    explicit VitaleFacadeConfiguration(const support::Configuration& configuration,
                                       std::shared_ptr<DialogProvider> windows = {});

    /// Builds and starts the facade; a facade that cannot start throws (VitaleException).
    std::shared_ptr<VitaleFacade> vitaleFacade();

    std::string libFilePath;
    std::string iniFilePath;
    std::string cryptoFilePath;
    std::string dialogProvider;
    VitaleFacadeOptions options;

  private:
    std::shared_ptr<DialogProvider> windows_;
};

}  // namespace mivora::vitale
