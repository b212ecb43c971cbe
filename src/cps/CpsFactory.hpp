#pragma once
#include <memory>
#include <optional>
#include <string>

#include "cps/CpsFacade.hpp"

namespace mivora::cps {

/// Builds the CPS facade from a configured module path.
class CpsFactory {
  public:
    /// The outcome of building the facade.
    struct CpsRunningContext {
        std::string libFilePath;               // the resolved module path
        std::shared_ptr<CpsFacade> cpsFacade;  // none when the module could not be loaded
        bool needUpdateConfig = false;
    };

    static CpsRunningContext createWithContext(const std::optional<std::string>& path,
                                               const std::shared_ptr<PinProvider>& pinProvider);
    /// The facade, or none after a CPS failure, which is shown through the PIN provider and
    /// logged; other failures go to the caller.
    static std::shared_ptr<CpsFacade> create(const std::optional<std::string>& path,
                                             const std::shared_ptr<PinProvider>& pinProvider);

  private:
    static std::shared_ptr<CpsFacade> createResolved(
        const std::string& libFilePath, const std::shared_ptr<PinProvider>& pinProvider);
};

}  // namespace mivora::cps
