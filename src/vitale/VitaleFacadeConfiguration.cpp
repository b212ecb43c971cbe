/*
 * Turns the agent's settings into a running card facade. The constructor reads the paths, the
 * dialog choice and the options out of the configuration once; vitaleFacade() then works from
 * those members alone. It picks a dialog provider by name, hands it to the factory together with
 * the paths and options, and logs the library information that comes back with the facade.
 */
#include "vitale/VitaleFacadeConfiguration.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "support/Configuration.hpp"
#include "support/Log.hpp"
#include "support/Records.hpp"
#include "support/StartSettings.hpp"
#include "vitale/VitaleFactory.hpp"
#include "vitale/providers/CancellingDialogProvider.hpp"
#include "vitale/providers/DialogProviderConsole.hpp"
#include "vitale/providers/NoDialogProvider.hpp"

namespace mivora::vitale {

// Starts from the defaults of VitaleFacadeOptions and replaces a value only when the configuration
// gives a usable one, so an absent setting keeps its default.
VitaleFacadeOptions VitaleFacadeOptions::from(const support::Configuration& configuration) {
    VitaleFacadeOptions options;
    // A blank code would be presented to the card as it stands: it reads as the default.
    if (auto placeholder =
            configuration.get(support::startKey("mivora.vitale.activePinPlaceholder"));
        placeholder && !std::all_of(placeholder->begin(), placeholder->end(),
                                    [](unsigned char c) { return std::isspace(c) != 0; }))
        options.activePinPlaceholder = std::move(*placeholder);
    // A count beyond an int's range is as good as endless: kept, not wrapped around.
    const auto count = [&](std::string_view key, int defaultValue) {
        // Clamped while still a long long, then narrowed: -5 becomes 0 and 3000000000 becomes
        // 2147483647. A count of 0 allows no wait or restart, so the first missing card ends the
        // read.
        return static_cast<int>(
            std::clamp(configuration.getLong(key, defaultValue), 0LL,
                       static_cast<long long>(std::numeric_limits<int>::max())));
    };
    using support::ValueKind;
    options.maxCardWaits =
        count(support::startKey("mivora.vitale.maxCardWaits", ValueKind::wholeNumber),
              options.maxCardWaits);
    options.maxRestarts =
        count(support::startKey("mivora.vitale.maxRestarts", ValueKind::wholeNumber),
              options.maxRestarts);
    return options;
}

VitaleFacadeConfiguration::VitaleFacadeConfiguration(const support::Configuration& configuration,
                                                     std::shared_ptr<DialogProvider> windows)
    : libFilePath(configuration.get(support::startKey("mivora.vitale.libFilePath"), "")),
      iniFilePath(configuration.get(support::startKey("mivora.vitale.iniFilePath"), "")),
      cryptoFilePath(configuration.get(support::startKey("mivora.cps.module.path"), "")),
      dialogProvider(configuration.get(support::startKey("mivora.vitale.dialogProvider"), "swing")),
      options(VitaleFacadeOptions::from(configuration)),
      windows_(std::move(windows)) {}

// The comparisons are exact, so "swing", a misspelt name or "Text" with a capital lands in the
// last branch.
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
        // The log shows this name also when no windows were given and the cancelling provider
        // serves.
        name = "DialogProviderPopup";
    }
    // The provider is moved away here, which is why its name was kept apart for the log line
    // below.
    auto context = VitaleFactory::createWithContext(libFilePath, iniFilePath, cryptoFilePath,
                                                    std::move(provider), options);
    support::log().info("VitaleFacade created with {}.", name);
    support::log().info("Vitale configuration : {}", support::toText(context.informationAPI));
    return context.vitaleFacade;
}

}  // namespace mivora::vitale
