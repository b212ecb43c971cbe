#include "agent/stomp/client/stomp/MvrAgentStompClient.hpp"

#include <algorithm>

#include "agent/stomp/client/stomp/WsStompClientFactory.hpp"
#include "support/Log.hpp"

namespace mivora::agent::stomp::client::stomp {

std::string MvrAgentStompClient::withoutUserInfo(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    auto start = scheme + 3;
    auto end = url.find_first_of("/?#", start);
    auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

MvrAgentStompClient::MvrAgentStompClient(
    std::string endPointUrl, std::optional<std::string> authorization,
    std::shared_ptr<MvrAgentStompSessionHandler> sessionHandler, TaskScheduler taskScheduler,
    int maxScheduleDelay, boost::asio::io_context& io, StompClientSettings settings)
    : endPointUrl_(std::move(endPointUrl)),
      authorization_(std::move(authorization)),
      sessionHandler_(std::move(sessionHandler)),
      taskScheduler_(std::move(taskScheduler)),
      maxScheduleDelay_(maxScheduleDelay),
      io_(io),
      settings_(settings),
      self_(std::make_shared<std::atomic<MvrAgentStompClient*>>(this)) {}

MvrAgentStompClient::~MvrAgentStompClient() {
    self_->store(nullptr);
    if (sessionHandler_->getClient() == this) sessionHandler_->setClient(nullptr);
}

std::optional<std::string> MvrAgentStompClient::getSessionId() const {
    if (!sessionHandler_) return std::nullopt;
    return sessionHandler_->getSessionId();
}

HandshakeHeaders MvrAgentStompClient::handshakeHeaders(const std::string& sessionId) const {
    HandshakeHeaders headers;
    if (authorization_) {
        headers.emplace_back("Authorization", authorization_->starts_with("Basic")
                                                  ? *authorization_
                                                  : "Basic " + *authorization_);
        support::log().debug("Authorization basic : {}...", "****");
    }
    headers.emplace_back("agentSessionId", sessionId);
    return headers;
}

void MvrAgentStompClient::connect() {
    attempt_ = Attempt::InFlight;
    const std::string sessionId = sessionHandler_->getSessionId();
    support::log().info("connect to {} with", withoutUserInfo(endPointUrl_));
    auto headers = handshakeHeaders(sessionId);
    auto client = WsStompClientFactory::create(io_, sessionId, settings_);
    sessionHandler_->setClient(this);
    client->connectAsync(endPointUrl_, std::move(headers), sessionHandler_,
                         [self = self_](const std::exception_ptr& failure) {
                             auto* c = self->load();
                             if (!c) return;
                             if (!failure) {
                                 support::log().info("Connection established.");
                                 c->reconnectDelay_ = 1;
                                 c->attempt_ = Attempt::Idle;
                                 return;
                             }
                             try {
                                 std::rethrow_exception(failure);
                             } catch (const std::exception& e) {
                                 support::log().error("{}", e.what());
                             }
                             c->scheduleAttempt();
                         });
}

void MvrAgentStompClient::scheduleReconnect() {
    auto expected = Attempt::Idle;
    if (!attempt_.compare_exchange_strong(expected, Attempt::Pending)) {
        support::log().debug("A reconnection is already under way.");
        return;
    }
    scheduleAttempt();
}

void MvrAgentStompClient::scheduleAttempt() {
    attempt_ = Attempt::Pending;
    const int delay = std::max(reconnectDelay_.load(), 1);
    support::log().info("Tentative de reconnexion dans {} secondes.", delay);
    const long long cap = std::max(maxScheduleDelay_, 1);
    reconnectDelay_ = static_cast<int>(std::clamp(static_cast<long long>(delay) * 5, 1LL, cap));
    taskScheduler_(std::chrono::seconds(delay), [self = self_] {
        if (auto* c = self->load()) c->start();
    });
}

void MvrAgentStompClient::start() {
    try {
        connect();
    } catch (const std::exception& e) {
        support::log().error("connection attempt not started: {}", e.what());
        scheduleAttempt();
    }
}

}  // namespace mivora::agent::stomp::client::stomp
