/*
 * Turns one agent request into one response by calling the CPS or Vitale facade that the command
 * belongs to. dispatch creates the response and passes it to carryOut, which checks the needed
 * fields and fills the member that suits the command. Failures travel as exceptions from carryOut
 * to dispatch, where they become the response's error. Commands share dispatchMutex_ and so run
 * one after another, whereas closeCards works outside that lock. A shutdown is only scheduled
 * here, so that its own reply can still go out.
 */
#include "agent/commands/CommandDispatcher.hpp"

#include "agent/model/MvrAgentException.hpp"
#include "support/Base64.hpp"
#include "support/Guarded.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"

namespace mivora::agent::commands {

using support::guarded;

using model::Command;
using model::MissingValue;
using model::MvrAgentError;
using model::MvrAgentException;
using model::MvrAgentRequest;
using model::MvrAgentResponse;

namespace {
// An option the request leaves out counts as false, so selectActivity and selectBeneficiaire take
// effect only when sent as true.
bool flag(const std::optional<bool>& value) { return value.value_or(false); }
}  // namespace

// The two facades are kept as references and must outlive the dispatcher; the callbacks are moved
// in and owned.
CommandDispatcher::CommandDispatcher(std::function<void()> closeContext, cps::CpsFacade& cps,
                                     vitale::VitaleFacade& vitale, TaskScheduler scheduler,
                                     std::chrono::milliseconds shutdownDelay)
    : closeContext_(std::move(closeContext)),
      cps_(cps),
      vitale_(vitale),
      scheduler_(std::move(scheduler)),
      shutdownDelay_(shutdownDelay) {}

MvrAgentResponse CommandDispatcher::dispatch(const std::optional<MvrAgentRequest>& request,
                                             const std::string& sessionId) {
    MvrAgentResponse response;
    // Set before anything can fail, so that an error response carries the session id too.
    response.agentSessionId = sessionId;
    try {
        // carryOut's lock is released as the exception leaves it, so logging and building the
        // error below do not hold up the next command.
        carryOut(response, request);
    } catch (const std::exception& e) {
        support::log().error("{}", support::escapeControl(e.what()));
        response.error = MvrAgentError::from(e, sessionId);
    }
    return response;
}

void CommandDispatcher::carryOut(MvrAgentResponse& response,
                                 const std::optional<MvrAgentRequest>& payload) {
    // Held for the whole command, card access included: a second caller waits here until the first
    // has its result or its error.
    std::lock_guard lock(dispatchMutex_);
    if (!payload || !payload->command) throw MissingValue();
    const MvrAgentRequest& request = *payload;
    // There is no default case, which lets the compiler warn when a Command enumerator has no
    // branch.
    switch (*request.command) {
        case Command::CPS_CERTIFICATE: {
            // An absent role names no certificate: the answer is the one for a card without it.
            if (!request.alias) throw MissingValue();
            auto certificate = cps_.getCertificate(*request.alias);
            // A role without a certificate ends in the same error as a request without a role, so
            // the caller cannot tell the two apart.
            if (!certificate) throw MissingValue();
            support::Bytes der;
            try {
                der = certificate->der();
            } catch (const std::exception&) {
                // Wraps the original exception, so a certificate that cannot be encoded is
                // reported as an agent error and not as a missing value.
                throw MvrAgentException(std::current_exception());
            }
            response.stringValue = support::base64Encode(der);
            break;
        }
        case Command::CPS_CLOSE:
            cps_.close();
            response.booleanValue = true;
            break;
        case Command::CPS_IS_AVAILABLE:
            response.booleanValue = cps_.isAvailable();
            break;
        case Command::CPS_IS_LOGGED:
            response.booleanValue = cps_.isLogged();
            break;
        case Command::CPS_LOGIN:
            // The reader is optional: without readerId, selectReader is not called and the facade
            // keeps its own choice.
            if (request.readerId) cps_.selectReader(request.readerId);
            if (!request.pin)
                throw MvrAgentException::BadRequest("Code pin de la carte non renseigné.");
            cps_.setPin(request.pin->view());
            response.booleanValue = true;
            break;
        case Command::CPS_READ:
            response.cpsCardInfo = cps_.readInfo(flag(request.selectActivity));
            break;
        case Command::CPS_READERS:
            response.cardReaderInfos = cps_.getAvailableReaders();
            break;
        case Command::CPS_SIGN:
            // Fields are checked in the order alias, algorithm, content, and the first one missing
            // decides the message: a request that lacks all three reports the alias. The card is
            // not asked to sign until all are present.
            if (!request.alias) throw MvrAgentException::BadRequest("Alias non renseigné.");
            if (!request.algorithm)
                throw MvrAgentException::BadRequest("Algorithme de signature non renseigné.");
            if (!request.content)
                throw MvrAgentException::BadRequest("Contenu à signer non renseigné.");
            response.byteArrayValue =
                cps_.sign(*request.alias, *request.content, request.algorithm);
            break;
        case Command::CPS_SIGN_PDF:
            throw MvrAgentException("fr.mivora.cps.pdf.PdfSigner", nullptr);
        case Command::VITALE_CLOSE:
            // Unlike CPS_CLOSE, whose failure becomes the response's error, a failed close here is
            // a normal answer of false with just a debug log entry.
            try {
                vitale_.close();
                response.booleanValue = true;
            } catch (const std::exception& e) {
                support::log().debug("VITALE_CLOSE failed: {}", support::escapeControl(e.what()));
                response.booleanValue = false;
            }
            break;
        case Command::VITALE_INFORMATIONS_API:
            response.vitaleInformationsApi = vitale_.getInformationsAPI();
            break;
        case Command::VITALE_LOGIN:
            if (!request.pin) throw MissingValue();
            vitale_.setPin(request.pin->view());
            response.booleanValue = true;
            break;
        case Command::VITALE_READERS:
            response.vitaleInfo = vitale_.getAvailableReaders();
            break;
        case Command::VITALE_READ:
            response.vitaleInfo = vitale_.readVitale(flag(request.selectBeneficiaire));
            break;
        case Command::VITALE_READ_DONNEES_IDENTIFICATIONS:
            response.vitaleInfo =
                vitale_.readVitaleDonneesIdentification(flag(request.selectBeneficiaire));
            break;
        case Command::VITALE_READ_WITHOUT_CPS:
            response.vitaleInfo = vitale_.readVitaleWithoutCps(flag(request.selectBeneficiaire));
            break;
        case Command::ADMIN_SHUTDOWN:
            support::log().info("ADMIN_SHUTDOWN");
            // The answer is filled in before the shutdown is scheduled; it says that the close was
            // asked for, not that it has happened.
            response.booleanValue = true;
            performShutdown();
            break;
    }
}

void CommandDispatcher::performShutdown() {
    // On the scheduler: the reply leaves at once, the close comes after the delay.
    scheduler_(shutdownDelay_, [close = closeContext_] { guarded("ADMIN_SHUTDOWN", close); });
}

// Since it does not wait for dispatchMutex_, the clean-up can start while a command is still busy
// with a card, and may then overlap with it.
void CommandDispatcher::closeCards() {
    try {
        cps_.close();
        vitale_.close();
    } catch (const std::exception& e) {
        support::log().warn("not able to close session :{}", support::escapeControl(e.what()));
    }
}

}  // namespace mivora::agent::commands
