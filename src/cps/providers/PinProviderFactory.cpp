/*
 * Maps the configured name to a new provider or to the window maker's result.
 */
#include "cps/providers/PinProviderFactory.hpp"

#include "cps/providers/HeadlessPinProvider.hpp"
#include "cps/providers/NoPinProvider.hpp"

namespace mivora::cps::providers {

std::shared_ptr<PinProvider> PinProviderFactory::make(std::string_view whichProvider,
                                                      bool systray) const {
    if (whichProvider != "swing") return std::make_shared<NoPinProvider>();
    // An empty std::function tests false; calling it would throw std::bad_function_call.
    if (window_) return window_(systray);
    return std::make_shared<HeadlessPinProvider>();
}

}  // namespace mivora::cps::providers
