#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "support/StackFrame.hpp"
#include "vitale/model/CardCpsInfo.hpp"
#include "vitale/model/CardReaderInfo.hpp"
#include "vitale/model/CardVitaleInfo.hpp"
#include "vitale/model/CodeErreur.hpp"

namespace mivora::vitale::model {

/// Why a Vitale operation failed.
struct AcknowledgeError {
    std::optional<CodeErreur> codeErreur;
    std::optional<std::string> message;
    std::optional<std::vector<support::StackFrame>> trace;

    bool operator==(const AcknowledgeError&) const = default;
};
MIVORA_RECORD(AcknowledgeError, "Acknowledge.Error", codeErreur, message, trace)

enum class AcknowledgeStatus { OK, KO };
BOOST_DESCRIBE_ENUM(AcknowledgeStatus, OK, KO)

/// The result of every Vitale card read and of the reader list; the facade never throws from
/// these operations, it answers KO with an error entry instead.
struct Acknowledge {
    using Error = AcknowledgeError;
    using Status = AcknowledgeStatus;

    std::vector<CodeErreur> codeWarnings;
    std::optional<Error> error;
    std::optional<Status> status;
    std::optional<CardVitaleInfo> cardVitale;
    std::optional<std::int32_t> beneficiaireSelected;
    std::optional<CardCpsInfo> cardCps;
    std::optional<std::vector<CardReaderInfo>> cardReaders;

    bool operator==(const Acknowledge&) const = default;
};
MIVORA_RECORD(Acknowledge, "Acknowledge", codeWarnings, error, status, cardVitale,
              beneficiaireSelected, cardCps, cardReaders)

}  // namespace mivora::vitale::model
