/*
 * Turns a caught exception into the error part of a response, choosing by its dynamic type whether
 * message, stack frame or neither is filled in.
 */
#include "agent/model/MvrAgentError.hpp"

#include "agent/model/MvrAgentException.hpp"
#include "cps/asn1/CardDataError.hpp"
#include "vitale/VitaleException.hpp"

namespace mivora::agent::model {

MvrAgentError MvrAgentError::from(const std::exception& failure, const std::string& sessionId) {
    MvrAgentError e;
    // Leaves message unset, so the response carries just the frame and the session id.
    if (const auto* missing = dynamic_cast<const MissingValue*>(&failure)) {
        e.stack.push_back(missing->frame());
    } else if (dynamic_cast<const cps::asn1::CardDataError*>(&failure) != nullptr) {
        // An incomplete card record: the reason is internal and only logged.
    } else {
        // An empty what() still gives a present, empty message.
        e.message = failure.what();
        if (const auto* own = dynamic_cast<const MvrAgentException*>(&failure))
            e.stack.push_back(own->frame());
        if (const auto* v = dynamic_cast<const vitale::VitaleException*>(&failure))
            e.stack.push_back(v->getFrame());
    }
    e.sessionId = sessionId;
    return e;
}

}  // namespace mivora::agent::model
