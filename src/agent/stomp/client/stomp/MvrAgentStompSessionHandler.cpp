#include "agent/stomp/client/stomp/MvrAgentStompSessionHandler.hpp"

#include <thread>

#include "agent/MvrAgentConstants.hpp"
#include "agent/model/MvrAgentException.hpp"
#include "agent/stomp/client/stomp/MvrAgentStompClient.hpp"
#include "support/Base64.hpp"
#include "support/Log.hpp"
#include "support/PrettyJson.hpp"

namespace mivora::agent::stomp::client::stomp {

using model::Command;
using model::MissingValue;
using model::MvrAgentError;
using model::MvrAgentException;
using model::MvrAgentRequest;
using model::MvrAgentResponse;

namespace {
bool flag(const std::optional<bool>& value) { return value.value_or(false); }

std::string traceOf(const MvrAgentRequest& request) {
    try {
        MvrAgentRequest shown = request;
        if (shown.pin) shown.pin = "****";
        return "\n" + support::prettyJson(support::toJson(shown));
    } catch (const std::exception&) {
        return support::toText(request);
    }
}
}  // namespace

MvrAgentStompSessionHandler::MvrAgentStompSessionHandler(std::function<void()> closeContext,
                                                         cps::CpsFacade& cps,
                                                         vitale::VitaleFacade& vitale,
                                                         TaskScheduler scheduler,
                                                         std::chrono::milliseconds shutdownDelay)
    : closeContext_(std::move(closeContext)),
      cps_(cps),
      vitale_(vitale),
      scheduler_(std::move(scheduler)),
      shutdownDelay_(shutdownDelay) {}

MvrAgentStompSessionHandler::~MvrAgentStompSessionHandler() = default;

std::string MvrAgentStompSessionHandler::getSessionId() const {
    std::lock_guard l(stateMutex_);
    return sessionId_;
}

void MvrAgentStompSessionHandler::setSessionId(std::string sessionId) {
    std::lock_guard l(stateMutex_);
    sessionId_ = std::move(sessionId);
}

std::shared_ptr<StompSession> MvrAgentStompSessionHandler::getSession() const {
    std::lock_guard l(stateMutex_);
    return session_;
}

void MvrAgentStompSessionHandler::afterConnected(const std::shared_ptr<StompSession>& session,
                                                 const StompFrame&) {
    const std::string id = session->getSessionId();
    {
        std::lock_guard l(stateMutex_);
        sessionId_ = id;
        session_ = session;
    }
    connected_ = true;
    support::log().debug("after connected, sessionId : {}", id);
    session->subscribe(MvrAgentConstants::path({"topic", CPS, id}));
    session->subscribe(MvrAgentConstants::path({"topic", VITALE, id}));
    session->subscribe(MvrAgentConstants::path({"topic", ADMIN, id}));
    MvrAgentRequest announcement;
    announcement.agentSessionId = id;
    session->send(MvrAgentConstants::path({"messages", "openSession"}),
                  support::toJsonText(announcement));
}

void MvrAgentStompSessionHandler::handleFrame(const std::shared_ptr<StompSession>& session,
                                              StompFrame frame) {
    // The I/O thread only queues: it goes on reading frames and heart-beats while a command runs.
    // The worker is a member, joined before the handler goes: `this` outlives every task.
    worker_.post([this, session, frame = std::move(frame)] { onFrame(session, frame); });
}

void MvrAgentStompSessionHandler::onFrame(const std::shared_ptr<StompSession>& session,
                                          const StompFrame& frame) {
    std::optional<MvrAgentRequest> payload;
    try {
        if (!frame.body.empty()) payload = support::fromJsonText<MvrAgentRequest>(frame.body);
    } catch (const std::exception& e) {
        handleException(session, frame, e);
        return;
    }
    try {
        handleRequest(frame.header("destination"), payload);
    } catch (const std::exception& e) {
        handleException(session, frame, e);
    }
}

void MvrAgentStompSessionHandler::handleRequest(const std::optional<std::string_view>& destination,
                                                const std::optional<MvrAgentRequest>& payload) {
    auto& log = support::log();
    const std::string dest(destination.value_or("null"));
    if (log.should_log(spdlog::level::debug))
        log.debug("handleFrame {}, {}", dest, payload ? traceOf(*payload) : std::string("\nnull"));

    const std::string id = getSessionId();
    MvrAgentResponse response;
    response.agentSessionId = id;
    try {
        handleRequestLocked(response, payload);
    } catch (const std::exception& e) {
        log.error("{}", e.what());
        response.error = MvrAgentError::from(e, id);
    }

    std::optional<std::string> reply;
    if (destination) {
        if (destination->find(VITALE) != std::string_view::npos)
            reply = MvrAgentConstants::path({"messages", VITALE, id});
        else if (destination->find(CPS) != std::string_view::npos)
            reply = MvrAgentConstants::path({"messages", CPS, id});
        else if (destination->find(ADMIN) != std::string_view::npos)
            reply = MvrAgentConstants::path({"messages", ADMIN, id});
    }
    const bool traced = log.should_log(spdlog::level::debug);
    boost::json::value json = support::toJson(response);
    if (reply) {
        auto session = getSession();
        if (!session) throw StompSessionClosed("No STOMP session");
        session->send(*reply, boost::json::serialize(json));
    }
    if (traced) log.debug("Response : \n{}", support::prettyJson(json));
}

void MvrAgentStompSessionHandler::handleRequestLocked(
    MvrAgentResponse& response, const std::optional<MvrAgentRequest>& payload) {
    std::lock_guard lock(dispatchMutex_);
    if (!payload || !payload->command) throw MissingValue();
    const MvrAgentRequest& request = *payload;
    switch (*request.command) {
        case Command::CPS_CERTIFICATE: {
            // An absent role names no certificate: the answer is the one for a card without it.
            if (!request.alias) throw MissingValue();
            auto certificate = cps_.getCertificate(*request.alias);
            if (!certificate) throw MissingValue();
            support::Bytes der;
            try {
                der = certificate->der();
            } catch (const std::exception&) {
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
            if (request.readerId) cps_.selectReader(request.readerId);
            if (!request.pin)
                throw MvrAgentException::BadRequest("Code pin de la carte non renseigné.");
            cps_.setPin(*request.pin);
            response.booleanValue = true;
            break;
        case Command::CPS_READ:
            response.cpsCardInfo = cps_.readInfo(flag(request.selectActivity));
            break;
        case Command::CPS_READERS:
            response.cardReaderInfos = cps_.getAvailableReaders();
            break;
        case Command::CPS_SIGN:
            if (!request.alias) throw MvrAgentException::BadRequest("Alias non renseigné.");
            if (!request.algorithm)
                throw MvrAgentException::BadRequest("Algorithme de signature non renseigné.");
            if (!request.content) break;
            response.byteArrayValue =
                cps_.sign(*request.alias, *request.content, request.algorithm);
            break;
        case Command::CPS_SIGN_PDF:
            throw MvrAgentException("fr.mivora.cps.pdf.PdfSigner", nullptr);
        case Command::VITALE_CLOSE:
            try {
                vitale_.close();
                response.booleanValue = true;
            } catch (const std::exception& e) {
                support::log().debug("VITALE_CLOSE failed: {}", e.what());
                response.booleanValue = false;
            }
            break;
        case Command::VITALE_INFORMATIONS_API:
            response.vitaleInformationsApi = vitale_.getInformationsAPI();
            break;
        case Command::VITALE_LOGIN:
            if (!request.pin) throw MissingValue();
            vitale_.setPin(*request.pin);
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
            response.booleanValue = true;
            performShutdown();
            break;
    }
}

void MvrAgentStompSessionHandler::performShutdown() {
    std::thread([close = closeContext_, delay = shutdownDelay_] {
        std::this_thread::sleep_for(delay);
        try {
            close();
        } catch (const std::exception& e) {
            support::log().error("{}", e.what());
        }
    }).detach();
}

void MvrAgentStompSessionHandler::handleException(const std::shared_ptr<StompSession>& session,
                                                  const StompFrame& frame,
                                                  const std::exception& failure) {
    support::log().info("handleException {} ", failure.what());
    auto destination = frame.header("destination");
    if (!destination) return;
    const std::string id = session->getSessionId();
    MvrAgentResponse response;
    response.agentSessionId = id;
    response.error = MvrAgentError::from(failure, id);
    try {
        session->send(*destination, support::toJsonText(response));
    } catch (const std::exception& e) {
        support::log().error("The error answer could not be sent: {}", e.what());
    }
}

void MvrAgentStompSessionHandler::handleTransportError(const std::shared_ptr<StompSession>& session,
                                                       const TransportFailure& failure) {
    support::log().error("transport Error :{}", failure.what());
    support::log().trace("transport Error :");
    if (!failure.connectionLost()) return;
    {
        std::lock_guard l(stateMutex_);
        if (session != session_) return;  // an older session's end changes nothing now
    }
    connected_ = false;
    // Off the I/O thread: the CPS close waits for a running CPS command to end.
    scheduler_(std::chrono::milliseconds(0),
               [self = shared_from_this()] { self->cleanUpLostConnection(); });
}

void MvrAgentStompSessionHandler::cleanUpLostConnection() {
    try {
        cps_.close();
        vitale_.close();
    } catch (const std::exception& e) {
        support::log().warn("not able to close session :{}", e.what());
    }
    if (auto* client = client_.load()) client->scheduleReconnect();
}

}  // namespace mivora::agent::stomp::client::stomp
