/*
 * Holds a command's answer as a flat record of optionals, where the engaged member tells the kind
 * of result. The struct itself does not enforce the one-value rule; the code that fills it has to.
 */
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "agent/model/MvrAgentError.hpp"
#include "cps/model/CardReaderInfo.hpp"
#include "cps/model/CpsCardInfo.hpp"
#include "support/Records.hpp"
#include "vitale/model/Acknowledge.hpp"
#include "vitale/model/InformationAPI.hpp"

namespace mivora::agent::model {

/// The answer to one command: besides agentSessionId, at most one value member, or error.
struct MvrAgentResponse {
    std::optional<std::string> agentSessionId;
    // An engaged but empty list is still a value, distinct from an absent one.
    std::optional<std::vector<cps::model::CardReaderInfo>> cardReaderInfos;
    std::optional<cps::model::CpsCardInfo> cpsCardInfo;
    std::optional<vitale::model::Acknowledge> vitaleInfo;
    std::optional<vitale::model::InformationAPI> vitaleInformationsApi;
    // Test for presence before the value, since an engaged false is an answer too.
    std::optional<bool> booleanValue;
    std::optional<std::string> stringValue;
    std::optional<support::Bytes> byteArrayValue;
    std::optional<MvrAgentError> error;
};
MIVORA_RECORD(MvrAgentResponse, "MvrAgentResponse", agentSessionId, cardReaderInfos, cpsCardInfo,
              vitaleInfo, vitaleInformationsApi, booleanValue, stringValue, byteArrayValue, error)

}  // namespace mivora::agent::model
