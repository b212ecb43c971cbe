/*
 * Resolves the module path first, then tries to load a facade from it. Both public methods meet in
 * createResolved, where a CpsException becomes an error shown to the user, a log line and a null
 * facade.
 */
#include "cps/CpsFactory.hpp"

#include "cps/CpsExceptions.hpp"
#include "cps/Pkcs11CpsFacade.hpp"
#include "cps/internal/SystemUtils.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"

namespace mivora::cps {

CpsFactory::CpsRunningContext CpsFactory::createWithContext(
    const std::optional<std::string>& path, const std::shared_ptr<PinProvider>& pinProvider) {
    auto libFilePath = internal::SystemUtils::getLibPath(path);
    auto facade = createResolved(libFilePath, pinProvider);
    // The path is moved only after createResolved has read it by reference, and it is returned
    // even when the facade is null.
    return {std::move(libFilePath), std::move(facade), false};
}

std::shared_ptr<CpsFacade> CpsFactory::create(const std::optional<std::string>& path,
                                              const std::shared_ptr<PinProvider>& pinProvider) {
    return createResolved(internal::SystemUtils::getLibPath(path), pinProvider);
}

std::shared_ptr<CpsFacade> CpsFactory::createResolved(
    const std::string& libFilePath, const std::shared_ptr<PinProvider>& pinProvider) {
    try {
        return std::make_shared<Pkcs11CpsFacade>(libFilePath, pinProvider);
    } catch (const CpsException& e) {
        pinProvider->showError(e.what());
        // The module's path, from the configuration, may be in both.
        support::log().error("{} ({})", support::escapeControl(e.what()),
                             support::escapeControl(e.causeMessage().value_or("null")));
        return nullptr;
    }
}

}  // namespace mivora::cps
