#pragma once
#include <string>

namespace mivora::support {
class Configuration;
}

namespace mivora::vitale {

/// How the facade talks to the cards beyond what the library decides.
struct VitaleFacadeOptions {
    /// Sent to the CPS card only while it reports its code already active; never logged.
    std::string activePinPlaceholder = "6283";
    /// Waits for a card (and repeats of one library step) allowed in one operation step.
    int maxCardWaits = 10;
    /// Session restarts allowed in one read.
    int maxRestarts = 4;

    /// From `mivora.vitale.activePinPlaceholder`, `mivora.vitale.maxCardWaits` and
    /// `mivora.vitale.maxRestarts`, each with the default above (a blank placeholder too).
    static VitaleFacadeOptions from(const support::Configuration& configuration);
};

}  // namespace mivora::vitale
