/*
 * Publishes one signature service per described SupportedAlgorithm value and builds the engines
 * behind them. A service's factory leads back to newInstance, which checks the request and gives
 * the engine the weak facade pointer. An engine can therefore be created after the facade has
 * gone; the failure then shows only when it signs.
 */
#include "cps/security/CpsSecurityProvider.hpp"

#include "cps/security/CpsOperationSignature.hpp"

namespace mivora::cps::security {

CpsSecurityProvider::CpsSecurityProvider(std::weak_ptr<CpsOperationProviderSpi> cps)
    : Provider(kName, kVersion, "CPS Security Provider"), cps_(std::move(cps)) {
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<SupportedAlgorithm>>(
        [&](auto d) {
            // The service and its factory both hold a raw pointer to this provider, so a copied
            // Service must not be used after the provider is destroyed.
            putService(Service{
                this, "Signature", d.name, "fr.mivora.cps.security.CpsSignature",
                [this, name = std::string(d.name)] { return newInstance("Signature", name); }});
        });
}

std::unique_ptr<SignatureSpi> CpsSecurityProvider::newInstance(std::string_view type,
                                                               std::string_view algorithm) const {
    if (type != "Signature" || !CpsOperationProviderSpi::supportAlgorithm(algorithm))
        throw NoSuchAlgorithmError("Algorithme non suporté : " + std::string(algorithm));
    return std::make_unique<CpsOperationSignature>(cps_, SupportedAlgorithm::SHA256WithRSA);
}

std::shared_ptr<CpsSecurityProvider> CpsSecurityProvider::registerIfNone(
    const std::shared_ptr<CpsOperationProviderSpi>& cps) {
    auto found = std::dynamic_pointer_cast<CpsSecurityProvider>(Security::getProvider(kName));
    // A provider is reused only if name, class and version all match; the facade passed in is then
    // ignored and the existing one stays in use.
    if (found && found->getVersionStr() == kVersion) return found;
    auto provider = std::make_shared<CpsSecurityProvider>(cps);
    Security::addProvider(provider);
    return provider;
}

}  // namespace mivora::cps::security
