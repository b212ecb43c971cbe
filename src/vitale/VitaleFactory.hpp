#pragma once
#include <memory>
#include <optional>
#include <string>

#include "vitale/DialogProvider.hpp"
#include "vitale/VitaleFacade.hpp"
#include "vitale/VitaleFacadeOptions.hpp"
#include "vitale/model/InformationAPI.hpp"

namespace mivora::vitale {

/// What building the facade used and learned.
struct VitaleRunningContext {
    std::string libFilePath;
    std::string iniFilePath;
    std::string cryptoFilePath;
    std::shared_ptr<VitaleFacade> vitaleFacade;
    std::optional<model::InformationAPI> informationAPI;
    bool needUpdateConfig = false;
};

class VitaleFactory {
  public:
    using VitaleRunningContext = vitale::VitaleRunningContext;

    /// Builds the facade around the provider and runs its start-up; every failure passes.
    static VitaleRunningContext createWithContext(const std::string& libFilePath,
                                                  const std::string& iniFilePath,
                                                  const std::string& cryptoFilePath,
                                                  std::shared_ptr<DialogProvider> dialogProvider,
                                                  VitaleFacadeOptions options = {});
};

}  // namespace mivora::vitale
