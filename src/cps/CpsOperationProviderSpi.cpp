/*
 * Checks an algorithm name against the described enumerators of SupportedAlgorithm, so a value
 * added to that enum and its description is accepted without a change here.
 */
#include "cps/CpsOperationProviderSpi.hpp"

#include <boost/algorithm/string/predicate.hpp>

namespace mivora::cps {

bool CpsOperationProviderSpi::supportAlgorithm(std::optional<std::string_view> alg) {
    if (!alg) return false;
    bool found = false;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<SupportedAlgorithm>>(
        [&](auto d) {
            found = found || boost::algorithm::iequals(*alg, std::string_view(d.name));
        });
    return found;
}

}  // namespace mivora::cps
