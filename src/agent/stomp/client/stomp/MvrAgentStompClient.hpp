#pragma once
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "agent/stomp/client/stomp/MvrAgentStompSessionHandler.hpp"
#include "agent/stomp/client/stomp/WsStompClient.hpp"

namespace mivora::agent::stomp::client::stomp {

/// The agent's one link to the backend: one connection attempt at a time and the reconnection
/// policy (1, 5, 25 … seconds, capped). At most one attempt is pending or in flight.
class MvrAgentStompClient {
  public:
    MvrAgentStompClient(std::string endPointUrl, std::optional<std::string> authorization,
                        std::shared_ptr<MvrAgentStompSessionHandler> sessionHandler,
                        TaskScheduler taskScheduler, int maxScheduleDelay,
                        boost::asio::io_context& io, StompClientSettings settings = {});
    ~MvrAgentStompClient();
    MvrAgentStompClient(const MvrAgentStompClient&) = delete;
    MvrAgentStompClient& operator=(const MvrAgentStompClient&) = delete;

    /// Starts one attempt and returns at once; a failure to set it up (a URL that is not ws or
    /// wss) leaves to the caller.
    void connect();
    /// connect(); a failure to set the attempt up is logged and the next attempt scheduled.
    void start();
    /// Schedules the next attempt and grows the delay, unless one is already pending or running.
    void scheduleReconnect();

    [[nodiscard]] std::optional<std::string> getSessionId() const;
    [[nodiscard]] const std::string& getEndPointUrl() const { return endPointUrl_; }
    [[nodiscard]] const std::optional<std::string>& getAuthorization() const {
        return authorization_;
    }
    [[nodiscard]] const std::shared_ptr<MvrAgentStompSessionHandler>& getSessionHandler() const {
        return sessionHandler_;
    }
    [[nodiscard]] int getReconnectDelay() const { return reconnectDelay_.load(); }
    [[nodiscard]] int getMaxScheduleDelay() const { return maxScheduleDelay_; }

    /// The handshake headers of an attempt: "Authorization" when a credential is set, and
    /// "agentSessionId".
    [[nodiscard]] HandshakeHeaders handshakeHeaders(const std::string& sessionId) const;

    /// The URL without its user:password@ part, for logs.
    [[nodiscard]] static std::string withoutUserInfo(const std::string& url);

  private:
    enum class Attempt { Idle, Pending, InFlight };
    void scheduleAttempt();

    std::string endPointUrl_;
    std::optional<std::string> authorization_;
    std::shared_ptr<MvrAgentStompSessionHandler> sessionHandler_;
    TaskScheduler taskScheduler_;
    std::atomic<int> reconnectDelay_{1};
    int maxScheduleDelay_;
    boost::asio::io_context& io_;
    StompClientSettings settings_;
    std::atomic<Attempt> attempt_{Attempt::Idle};
    // Outcomes that arrive after the client is gone are ignored.
    std::shared_ptr<std::atomic<MvrAgentStompClient*>> self_;
};

}  // namespace mivora::agent::stomp::client::stomp
