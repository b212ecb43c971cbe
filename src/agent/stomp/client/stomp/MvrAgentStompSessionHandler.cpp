#include "agent/stomp/client/stomp/MvrAgentStompSessionHandler.hpp"

#include "agent/MvrAgentConstants.hpp"
#include "agent/model/MvrAgentException.hpp"
#include "support/Guarded.hpp"
#include "support/Log.hpp"
#include "support/PrettyJson.hpp"
#include "support/Text.hpp"

namespace mivora::agent::stomp::client::stomp {

// Fixed texts, kept exactly, spacing included: "after connected, sessionId : {}",
// "handleException {} " (with its trailing blank), "transport Error :{}" and "transport Error :".

using support::guarded;

using model::MvrAgentError;
using model::MvrAgentRequest;
using model::MvrAgentResponse;

namespace {
std::string traceOf(const MvrAgentRequest& request) {
    try {
        // The PIN is written "****": no copy of the request, nor of its PIN, is made.
        return "\n" + support::prettyJson(support::toJson(request));
    } catch (const std::exception&) {
        return support::escapeControl(support::toText(request));
    }
}

}  // namespace

MvrAgentStompSessionHandler::MvrAgentStompSessionHandler(
    std::string sessionId, std::shared_ptr<CommandDispatcher> dispatcher)
    : sessionId_(std::move(sessionId)),
      replyVitale_(MvrAgentConstants::path({"messages", VITALE, sessionId_})),
      replyCps_(MvrAgentConstants::path({"messages", CPS, sessionId_})),
      replyAdmin_(MvrAgentConstants::path({"messages", ADMIN, sessionId_})),
      dispatcher_(std::move(dispatcher)) {}

MvrAgentStompSessionHandler::~MvrAgentStompSessionHandler() { stop(); }

void MvrAgentStompSessionHandler::setConnectionLost(std::function<void()> onLost) {
    std::lock_guard l(stateMutex_);
    onLost_ = std::move(onLost);
}

void MvrAgentStompSessionHandler::stop() {
    stopped_ = true;
    worker_.stop();
    std::unique_lock wait(lifeMutex_);
    std::lock_guard l(stateMutex_);
    session_.reset();
    onLost_ = nullptr;
}

void MvrAgentStompSessionHandler::afterConnected(const std::shared_ptr<StompSession>& session,
                                                 const StompFrame&) {
    if (stopped_) return;
    guarded("after connected", [&] {
        {
            std::lock_guard l(stateMutex_);
            session_ = session;
        }
        connected_ = true;
        const std::string& id = sessionId_;
        support::log().debug("after connected, sessionId : {}", id);
        session->subscribe(MvrAgentConstants::path({"topic", CPS, id}));
        session->subscribe(MvrAgentConstants::path({"topic", VITALE, id}));
        session->subscribe(MvrAgentConstants::path({"topic", ADMIN, id}));
        MvrAgentRequest announcement;
        announcement.agentSessionId = id;
        session->send(MvrAgentConstants::path({"messages", "openSession"}),
                      support::toJsonText(announcement));
    });
}

void MvrAgentStompSessionHandler::handleFrame(const std::shared_ptr<StompSession>& session,
                                              StompFrame frame) {
    if (stopped_) return;
    // The I/O thread only queues: it goes on reading frames and heart-beats while a command runs.
    // The worker is a member, stopped before the handler goes: `this` outlives every task.
    guarded("handleFrame", [&] {
        worker_.post(session.get(), [this, session, frame = std::move(frame)]() mutable {
            session->frameTaken();
            ++commandsStarted_;
            // Counted once its answer has left, on the I/O thread, which is told with the answer
            // itself; at once when there is none. The hand-over of the answer is the last thing
            // the worker does before it waits for the next command: the I/O thread it wakes finds
            // nothing of the worker's to wait for.
            bool answered = false;
            guarded("command", [&] { onFrame(session, frame, answered); });
            if (!answered) answerWritten();
        });
    });
}

bool MvrAgentStompSessionHandler::awaitAnswers(std::chrono::milliseconds bound) {
    std::unique_lock l(answersMutex_);
    const auto started = commandsStarted_.load();
    ++answerWaiters_;
    const bool done =
        answersWritten_.wait_for(l, bound, [&] { return answersDone_.load() >= started; });
    --answerWaiters_;
    return done;
}

void MvrAgentStompSessionHandler::answerWritten() {
    // Lock and notification only for a waiter: it counts itself in before it reads the count of
    // answers, this counts the answer before it looks for waiters (both sequentially consistent),
    // so one of the two sees the other.
    ++answersDone_;
    if (answerWaiters_.load() == 0) return;
    { std::lock_guard l(answersMutex_); }
    answersWritten_.notify_all();
}

void MvrAgentStompSessionHandler::onFrame(const std::shared_ptr<StompSession>& session,
                                          StompFrame& frame, bool& answered) {
    if (!session->isConnected()) {
        support::log().info("A command of a lost connection is dropped");
        support::wipe(frame.body);
        return;
    }
    std::optional<MvrAgentRequest> payload;
    try {
        // The body may hold a PIN: read into memory that is wiped, then wiped itself.
        if (!frame.body.empty()) payload = support::fromSecretJsonText<MvrAgentRequest>(frame.body);
        support::wipe(frame.body);
    } catch (const std::exception& e) {
        support::wipe(frame.body);
        answered = handleException(session, frame, e);
        return;
    }
    auto& log = support::log();
    const auto destination = frame.header("destination");
    if (log.should_log(spdlog::level::debug))
        log.debug("handleFrame {}, {}", support::escapeControl(destination.value_or("null")),
                  payload ? traceOf(*payload) : std::string("\nnull"));

    const MvrAgentResponse response = dispatcher_->dispatch(payload, sessionId_);

    const std::string* reply = nullptr;
    if (destination) {
        if (destination->find(VITALE) != std::string_view::npos)
            reply = &replyVitale_;
        else if (destination->find(CPS) != std::string_view::npos)
            reply = &replyCps_;
        else if (destination->find(ADMIN) != std::string_view::npos)
            reply = &replyAdmin_;
    }
    // Written straight to text; the tree is built only for the debug trace.
    if (reply) answered = send(*session, *reply, support::toJsonText(response));
    if (log.should_log(spdlog::level::debug))
        log.debug("Response : \n{}", support::prettyJson(support::toJson(response)));
}

bool MvrAgentStompSessionHandler::handleException(const std::shared_ptr<StompSession>& session,
                                                  const StompFrame& frame,
                                                  const std::exception& failure) {
    support::log().info("handleException {} ", support::escapeControl(failure.what()));
    auto destination = frame.header("destination");
    if (!destination) return false;
    MvrAgentResponse response;
    response.agentSessionId = sessionId_;
    response.error = MvrAgentError::from(failure, sessionId_);
    return send(*session, std::string(*destination), support::toJsonText(response));
}

bool MvrAgentStompSessionHandler::send(StompSession& session, const std::string& destination,
                                       std::string json) {
    try {
        session.send(destination, std::move(json), [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->answerWritten();
        });
        return true;
    } catch (const std::exception& e) {
        // Never to another connection: the backend that asked is gone with its session.
        support::log().warn("Reply to {} dropped, its connection has ended: {}",
                            support::escapeControl(destination), support::escapeControl(e.what()));
        return false;
    }
}

void MvrAgentStompSessionHandler::handleTransportError(const std::shared_ptr<StompSession>& session,
                                                       const TransportFailure& failure) {
    if (stopped_) return;
    guarded("transport Error", [&] {
        support::log().error("transport Error :{}", support::escapeControl(failure.what()));
        support::log().trace("transport Error :");
        if (!failure.connectionLost()) return;
        // Its backend is gone: what it asked for and was not started yet is not carried out.
        if (const auto dropped = worker_.drop(session.get()))
            support::log().info("{} queued commands of the lost connection dropped", dropped);
        {
            std::lock_guard l(stateMutex_);
            if (session != session_) return;  // an older session's end changes nothing now
        }
        connected_ = false;
        // The cards close once the running command lets go of them, before any later command:
        // on the worker, not here (the CPS close waits for a running CPS command) nor on the
        // shared scheduler, and the next attempt is scheduled now, whatever a card is doing.
        worker_.post(this,
                     [this] { guarded("lost connection", [&] { dispatcher_->closeCards(); }); });
        std::shared_lock life(lifeMutex_);
        if (stopped_) return;
        std::function<void()> onLost;
        {
            std::lock_guard l(stateMutex_);
            onLost = onLost_;
        }
        if (onLost) onLost();
    });
}

}  // namespace mivora::agent::stomp::client::stomp
