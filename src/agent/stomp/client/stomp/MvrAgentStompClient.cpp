/*
 * Runs the life cycle of the backend link: opens a connection, learns its outcome and, after a
 * failure or a loss, asks the scheduler for another try. connect() and start() lead to
 * connectLocked(), whose client reports to onOutcome(). Failed attempts and reported losses meet
 * in scheduleAttemptLocked(), whose timer calls start() again. Through lifeMutex_ and stopped_,
 * stop() waits for a step under way and turns later ones into no-ops.
 */
#include "agent/stomp/client/stomp/MvrAgentStompClient.hpp"

#include <algorithm>

#include "agent/stomp/client/stomp/WsStompClientFactory.hpp"
#include "support/Guarded.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"

namespace mivora::agent::stomp::client::stomp {

// Fixed texts, kept exactly: "Authorization basic : {}...", "connect to {} with",
// "Connection established." and "Tentative de reconnexion dans {} secondes.".

using support::guarded;

namespace {
/// A failure's text as logged: it may quote the backend or the configured URL.
std::string logged(const std::exception& failure) {
    return support::escapeControl(support::withoutUserInfo(failure.what()));
}
}  // namespace

MvrAgentStompClient::MvrAgentStompClient(
    std::string sessionId, std::string endPointUrl, std::optional<std::string> authorization,
    std::shared_ptr<MvrAgentStompSessionHandler> sessionHandler, TaskScheduler taskScheduler,
    int maxScheduleDelay, boost::asio::io_context& io, StompClientSettings settings)
    : sessionId_(std::move(sessionId)),
      endPointUrl_(std::move(endPointUrl)),
      authorization_(std::move(authorization)),
      sessionHandler_(std::move(sessionHandler)),
      taskScheduler_(std::move(taskScheduler)),
      maxScheduleDelay_(maxScheduleDelay),
      io_(io),
      settings_(settings) {}

MvrAgentStompClient::~MvrAgentStompClient() { stop(); }

void MvrAgentStompClient::stop() {
    {
        std::unique_lock l(lifeMutex_);
        stopped_ = true;
    }
    // Outside the lock: a clean-up under way calls back into scheduleReconnect.
    sessionHandler_->stop();
}

HandshakeHeaders MvrAgentStompClient::handshakeHeaders() const {
    HandshakeHeaders headers;
    if (authorization_) {
        // A credential that already starts with "Basic" is sent unchanged: "abc" becomes "Basic
        // abc", "Basic abc" stays as it is.
        headers.emplace_back("Authorization", authorization_->starts_with("Basic")
                                                  ? *authorization_
                                                  : "Basic " + *authorization_);
        support::log().debug("Authorization basic : {}...", "****");
    }
    headers.emplace_back("agentSessionId", sessionId_);
    return headers;
}

void MvrAgentStompClient::connect() {
    std::shared_lock l(lifeMutex_);
    if (stopped_) return;
    connectLocked();
}

void MvrAgentStompClient::connectLocked() {
    attempt_ = Attempt::InFlight;
    support::log().info("connect to {} with", support::withoutUserInfo(endPointUrl_));
    auto headers = handshakeHeaders();
    auto client = WsStompClientFactory::create(io_, sessionId_, settings_);
    // Set before connectAsync, so that a loss of the new connection finds its callback. The weak
    // reference keeps the handler, which this client owns, from owning the client in turn.
    sessionHandler_->setConnectionLost([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->scheduleReconnect();
    });
    client->connectAsync(endPointUrl_, std::move(headers), sessionHandler_,
                         [weak = weak_from_this()](const std::exception_ptr& failure) {
                             if (auto self = weak.lock()) self->onOutcome(failure);
                         });
}

void MvrAgentStompClient::onOutcome(const std::exception_ptr& failure) {
    guarded("connection outcome", [&] {
        std::shared_lock l(lifeMutex_);
        if (stopped_) return;
        if (!failure) {
            support::log().info("Connection established.");
            // The next outage starts again at one second, however long the delay had grown.
            reconnectDelay_ = 1;
            attempt_ = Attempt::Idle;
            return;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            support::log().error("{}", logged(e));
        }
        scheduleAttemptLocked();
    });
}

void MvrAgentStompClient::scheduleReconnect() {
    std::shared_lock l(lifeMutex_);
    if (stopped_) return;
    auto expected = Attempt::Idle;
    // Succeeds from Idle alone. A loss reported while a timer is pending or an attempt in flight
    // adds no second timer; a failed attempt schedules its successor through onOutcome().
    if (!attempt_.compare_exchange_strong(expected, Attempt::Pending)) {
        support::log().debug("A reconnection is already under way.");
        return;
    }
    scheduleAttemptLocked();
}

void MvrAgentStompClient::scheduleAttemptLocked() {
    attempt_ = Attempt::Pending;
    const int delay = std::max(reconnectDelay_.load(), 1);
    support::log().info("Tentative de reconnexion dans {} secondes.", delay);
    const long long cap = std::max(maxScheduleDelay_, 1);
    // This try uses the delay read above; the product is for the one after. With a cap of 60 the
    // delays run 1, 5, 25, 60, 60. The product is computed as long long so that a large delay
    // cannot overflow int, and a cap below 1 counts as 1, which keeps the clamp's bounds in order.
    reconnectDelay_ = static_cast<int>(std::clamp(static_cast<long long>(delay) * 5, 1LL, cap));
    taskScheduler_(std::chrono::seconds(delay), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->start();
    });
}

void MvrAgentStompClient::start() {
    guarded("connection attempt", [&] {
        std::shared_lock l(lifeMutex_);
        if (stopped_) return;
        try {
            connectLocked();
        } catch (const std::exception& e) {
            // Nothing is in flight after a failed set-up, so no outcome would come to schedule the
            // next try; it is done here.
            support::log().error("connection attempt not started: {}", logged(e));
            scheduleAttemptLocked();
        }
    });
}

}  // namespace mivora::agent::stomp::client::stomp
