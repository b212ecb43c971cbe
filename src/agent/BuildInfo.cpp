/*
 * Hands out one compile-time constant holding the version and time the build defines.
 */
#include "agent/BuildInfo.hpp"

namespace mivora::agent {

const BuildInfo& buildInfo() {
    static constexpr BuildInfo info{"fr.mivora", "mivora-agent", "mivora-agent", MIVORA_BUILD_TIME,
                                    MIVORA_VERSION};
    return info;
}

}  // namespace mivora::agent
