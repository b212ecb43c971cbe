#include "vitale/VitaleFacadeConfiguration.hpp"

#include <algorithm>
#include <cctype>

#include "support/Configuration.hpp"
#include "support/Log.hpp"
#include "support/Records.hpp"
#include "vitale/VitaleFactory.hpp"
#include "vitale/providers/CancellingDialogProvider.hpp"
#include "vitale/providers/DialogProviderConsole.hpp"
#include "vitale/providers/NoDialogProvider.hpp"

namespace mivora::vitale {

VitaleFacadeOptions VitaleFacadeOptions::from(const support::Configuration& configuration) {
    VitaleFacadeOptions options;
    // A blank code would be presented to the card as it stands: it reads as the default.
    if (auto placeholder = configuration.get("mivora.vitale.activePinPlaceholder");
        placeholder && !std::all_of(placeholder->begin(), placeholder->end(),
                                    [](unsigned char c) { return std::isspace(c) != 0; }))
        options.activePinPlaceholder = std::move(*placeholder);
    options.maxCardWaits = static_cast<int>(
        std::max(0LL, configuration.getLong("mivora.vitale.maxCardWaits", options.maxCardWaits)));
    options.maxRestarts = static_cast<int>(
        std::max(0LL, configuration.getLong("mivora.vitale.maxRestarts", options.maxRestarts)));
    return options;
}

VitaleFacadeConfiguration::VitaleFacadeConfiguration(const support::Configuration& configuration,
                                                     std::shared_ptr<DialogProvider> windows)
    : libFilePath(configuration.get("mivora.vitale.libFilePath", "")),
      iniFilePath(configuration.get("mivora.vitale.iniFilePath", "")),
      cryptoFilePath(configuration.get("mivora.cps.module.path", "")),
      dialogProvider(configuration.get("mivora.vitale.dialogProvider", "swing")),
      options(VitaleFacadeOptions::from(configuration)),
      windows_(std::move(windows)) {}

std::shared_ptr<VitaleFacade> VitaleFacadeConfiguration::vitaleFacade() {
    std::shared_ptr<DialogProvider> provider;
    std::string name;
    if (dialogProvider == "none") {
        provider = std::make_shared<providers::NoDialogProvider>();
        name = "NoDialogProvider";
    } else if (dialogProvider == "text") {
        provider = std::make_shared<providers::DialogProviderConsole>();
        name = "DialogProviderConsole";
    } else {
        // The desktop's windows (DialogProviderPopup, agent/system/DesktopDialogProvider).
        provider = windows_ ? windows_ : std::make_shared<providers::CancellingDialogProvider>();
        name = "DialogProviderPopup";
    }
    auto context = VitaleFactory::createWithContext(libFilePath, iniFilePath, cryptoFilePath,
                                                    std::move(provider), options);
    support::log().info("VitaleFacade created with {}.", name);
    support::log().info("Vitale configuration : {}", support::toText(context.informationAPI));
    return context.vitaleFacade;
}

}  // namespace mivora::vitale
