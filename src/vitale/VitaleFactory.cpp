#include "vitale/VitaleFactory.hpp"

#include "vitale/VitaleFacadeImpl.hpp"

namespace mivora::vitale {

VitaleRunningContext VitaleFactory::createWithContext(
    const std::string& libFilePath, const std::string& iniFilePath,
    const std::string& cryptoFilePath, std::shared_ptr<DialogProvider> dialogProvider,
    VitaleFacadeOptions options) {
    auto facade = std::make_shared<VitaleFacadeImpl>(std::move(dialogProvider), std::move(options));
    VitaleRunningContext context{
        .libFilePath = libFilePath, .iniFilePath = iniFilePath, .cryptoFilePath = cryptoFilePath};
    context.informationAPI = facade->init(&context);
    context.vitaleFacade = std::move(facade);
    return context;
}

}  // namespace mivora::vitale
