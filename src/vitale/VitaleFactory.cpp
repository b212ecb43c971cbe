/*
 * Builds a Vitale facade and returns it with its start-up information: the call layer goes into a
 * new VitaleFacadeImpl, whose init must succeed before the context is handed out.
 */
#include "vitale/VitaleFactory.hpp"

#include "vitale/VitaleFacadeImpl.hpp"
#include "vitale/internal/JNApiLec.hpp"

namespace mivora::vitale {

VitaleRunningContext VitaleFactory::createWithContext(
    const std::string& libFilePath, const std::string& iniFilePath,
    const std::string& cryptoFilePath, std::shared_ptr<DialogProvider> dialogProvider,
    VitaleFacadeOptions options) {
    // An empty path is passed on as an absent one, not as an empty file name.
    auto api = internal::FabriqueAccesApiLec::getAccesApiLec(
        internal::FabriqueAccesApiLec::TYPE_ACCES_JNA,
        libFilePath.empty() ? std::nullopt : std::optional(libFilePath));
    auto facade = std::make_shared<VitaleFacadeImpl>(std::move(api), std::move(dialogProvider),
                                                     std::move(options));
    VitaleRunningContext context{
        .libFilePath = libFilePath, .iniFilePath = iniFilePath, .cryptoFilePath = cryptoFilePath};
    context.informationAPI = facade->init(
        {.libFilePath = libFilePath, .iniFilePath = iniFilePath, .cryptoFilePath = cryptoFilePath});
    // Moved only after init, since the move empties `facade`.
    context.vitaleFacade = std::move(facade);
    return context;
}

}  // namespace mivora::vitale
