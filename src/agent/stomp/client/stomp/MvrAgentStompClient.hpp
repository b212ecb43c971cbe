#pragma once
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "agent/link/WsStompClient.hpp"
#include "agent/stomp/client/stomp/MvrAgentStompSessionHandler.hpp"

namespace mivora::agent::stomp::client::stomp {

using commands::TaskScheduler;
using link::HandshakeHeaders;
using link::StompClientSettings;

/// The agent's one link to the backend: one connection attempt at a time and the reconnection
/// policy (1, 5, 25 … seconds, capped). At most one attempt is pending or in flight. Owned by a
/// shared_ptr: outcomes and scheduled attempts reach it through a weak reference.
class MvrAgentStompClient : public std::enable_shared_from_this<MvrAgentStompClient> {
  public:
    MvrAgentStompClient(std::string sessionId, std::string endPointUrl,
                        std::optional<std::string> authorization,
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
    /// Ends the link's work before what it uses goes away: later outcomes, scheduled attempts
    /// and reports do nothing; the handler's running command and clean-up are waited for.
    /// Idempotent; also done by the destructor.
    void stop();

    [[nodiscard]] std::optional<std::string> getSessionId() const { return sessionId_; }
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
    [[nodiscard]] HandshakeHeaders handshakeHeaders() const;

  private:
    enum class Attempt { Idle, Pending, InFlight };
    // The *Locked steps run with lifeMutex_ held shared and stopped_ false.
    void connectLocked();
    void scheduleAttemptLocked();
    void onOutcome(const std::exception_ptr& failure);

    const std::string sessionId_;
    const std::string endPointUrl_;
    const std::optional<std::string> authorization_;
    std::shared_ptr<MvrAgentStompSessionHandler> sessionHandler_;
    TaskScheduler taskScheduler_;
    std::atomic<int> reconnectDelay_{1};
    int maxScheduleDelay_;
    boost::asio::io_context& io_;
    StompClientSettings settings_;
    std::atomic<Attempt> attempt_{Attempt::Idle};
    std::shared_mutex lifeMutex_;  // every callback holds it shared; stop() takes it alone
    bool stopped_ = false;
};

}  // namespace mivora::agent::stomp::client::stomp
