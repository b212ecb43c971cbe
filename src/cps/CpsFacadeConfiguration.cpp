/*
 * Turns configuration values into a PIN provider and a facade. cpsFacade runs cpsContext, which
 * makes the provider, has CpsFactory resolve and load the module, and stores the resolved path
 * back in module. Nothing is cached: each call builds a new facade.
 */
#include "cps/CpsFacadeConfiguration.hpp"

#include <algorithm>

#include "cps/security/CpsSecurityProvider.hpp"
#include "support/StartSettings.hpp"

namespace mivora::cps {

CpsFacadeConfiguration::CpsFacadeConfiguration(const support::Configuration& configuration,
                                               providers::PinProviderFactory pinProviders)
    : module(configuration.get(support::startKey("mivora.cps.module.path"))),
      whichProvider(configuration.get(support::startKey("mivora.cps.pinProvider"), "swing")),
      systray(configuration.getBool(
          support::startKey("mivora.cps.pinProvider.systray", support::ValueKind::onOff), false)),
      pinProviders_(std::move(pinProviders)) {}

CpsFactory::CpsRunningContext CpsFacadeConfiguration::cpsContext() {
    auto provider = pinProviders_.make(whichProvider, systray);
    // A path of only blanks or control characters counts as absent; unsigned char keeps bytes
    // above 127, as in accented names, from comparing as negative.
    if (module &&
        std::all_of(module->begin(), module->end(), [](unsigned char c) { return c <= ' '; }))
        module.reset();
    auto context = CpsFactory::createWithContext(module, provider);
    module = context.libFilePath;
    return context;
}

std::shared_ptr<CpsFacade> CpsFacadeConfiguration::cpsFacade() {
    auto facade = cpsContext().cpsFacade;
    security::CpsSecurityProvider::registerIfNone(facade);
    return facade;
}

}  // namespace mivora::cps
