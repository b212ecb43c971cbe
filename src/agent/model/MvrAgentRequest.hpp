#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "cps/IgcSanteAlias.hpp"
#include "cps/SupportedAlgorithm.hpp"
#include "support/Records.hpp"

namespace mivora::agent::model {

/// What the backend asks; travels by name.
enum class Command {
    CPS_CERTIFICATE,
    CPS_CLOSE,
    CPS_IS_AVAILABLE,
    CPS_IS_LOGGED,
    CPS_LOGIN,
    CPS_READ,
    CPS_READERS,
    CPS_SIGN,
    CPS_SIGN_PDF,
    VITALE_CLOSE,
    VITALE_INFORMATIONS_API,
    VITALE_LOGIN,
    VITALE_READERS,
    VITALE_READ,
    VITALE_READ_DONNEES_IDENTIFICATIONS,
    VITALE_READ_WITHOUT_CPS,
    ADMIN_SHUTDOWN,
};
BOOST_DESCRIBE_ENUM(Command, CPS_CERTIFICATE, CPS_CLOSE, CPS_IS_AVAILABLE, CPS_IS_LOGGED, CPS_LOGIN,
                    CPS_READ, CPS_READERS, CPS_SIGN, CPS_SIGN_PDF, VITALE_CLOSE,
                    VITALE_INFORMATIONS_API, VITALE_LOGIN, VITALE_READERS, VITALE_READ,
                    VITALE_READ_DONNEES_IDENTIFICATIONS, VITALE_READ_WITHOUT_CPS, ADMIN_SHUTDOWN)

/// One command from the backend; every member may be absent. Its text form never shows the PIN,
/// nor does its JSON (the PIN is written "****"); the PIN is wiped with the request.
struct MvrAgentRequest {
    using Command = model::Command;

    std::optional<std::string> agentSessionId;
    std::optional<Command> command;
    std::optional<support::SecretText> pin;
    std::optional<std::int64_t> readerId;
    std::optional<cps::IgcSanteAlias> alias;
    std::optional<std::string> location;
    std::optional<std::string> reason;
    std::optional<support::Bytes> content;
    std::optional<cps::SupportedAlgorithm> algorithm;
    std::optional<bool> selectBeneficiaire;
    std::optional<bool> selectActivity;
};
MIVORA_RECORD(MvrAgentRequest, "MvrAgentRequest", agentSessionId, command, pin, readerId, alias,
              location, reason, content, algorithm, selectBeneficiaire, selectActivity)

/// "MvrAgentRequest(...)" with every member but the PIN.
[[nodiscard]] std::string requestText(const MvrAgentRequest& request);

}  // namespace mivora::agent::model

template <>
struct mivora::support::RecordCodec<mivora::agent::model::MvrAgentRequest> {
    static constexpr bool enabled = true;
    static std::string toText(const mivora::agent::model::MvrAgentRequest& r) {
        return mivora::agent::model::requestText(r);
    }
};
