#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/model/MvrAgentRequest.hpp"
#include "agent/model/MvrAgentResponse.hpp"
#include "agent/stomp/client/stomp/CommandWorker.hpp"
#include "agent/stomp/client/stomp/StompSession.hpp"
#include "cps/CpsFacade.hpp"
#include "vitale/VitaleFacade.hpp"

namespace mivora::agent::stomp::client::stomp {

class MvrAgentStompClient;

/// Runs a task once after a delay (the application's task scheduler, or a test's clock).
using TaskScheduler =
    std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

/// The session handler of the backend link: subscriptions and announcement on each session,
/// the serialised dispatch of the commands to the two card facades, the replies, and the
/// clean-up of a lost connection. The STOMP layer calls it on the I/O thread; commands run on
/// its command worker, one at a time in arrival order.
class MvrAgentStompSessionHandler final
    : public StompSessionHandler,
      public std::enable_shared_from_this<MvrAgentStompSessionHandler> {
  public:
    static constexpr std::string_view CPS = "cps";
    static constexpr std::string_view VITALE = "vitale";
    static constexpr std::string_view ADMIN = "admin";

    /// closeContext closes the application (ADMIN_SHUTDOWN); scheduler runs the lost-connection
    /// clean-up off the I/O thread.
    MvrAgentStompSessionHandler(
        std::function<void()> closeContext, cps::CpsFacade& cps, vitale::VitaleFacade& vitale,
        TaskScheduler scheduler,
        std::chrono::milliseconds shutdownDelay = std::chrono::milliseconds(500));
    ~MvrAgentStompSessionHandler() override;

    void afterConnected(const std::shared_ptr<StompSession>& session,
                        const StompFrame& connected) override;
    void handleFrame(const std::shared_ptr<StompSession>& session, StompFrame frame) override;
    void handleTransportError(const std::shared_ptr<StompSession>& session,
                              const TransportFailure& failure) override;

    [[nodiscard]] std::string getSessionId() const;
    void setSessionId(std::string sessionId);
    [[nodiscard]] bool isConnected() const { return connected_.load(); }
    void setConnected(bool connected) { connected_.store(connected); }
    [[nodiscard]] std::shared_ptr<StompSession> getSession() const;
    [[nodiscard]] MvrAgentStompClient* getClient() const { return client_.load(); }
    void setClient(MvrAgentStompClient* client) { client_.store(client); }

  private:
    void onFrame(const std::shared_ptr<StompSession>& session, const StompFrame& frame);
    void handleRequest(const std::optional<std::string_view>& destination,
                       const std::optional<model::MvrAgentRequest>& payload);
    void handleException(const std::shared_ptr<StompSession>& session, const StompFrame& frame,
                         const std::exception& failure);
    void handleRequestLocked(model::MvrAgentResponse& response,
                             const std::optional<model::MvrAgentRequest>& payload);
    void performShutdown();
    void cleanUpLostConnection();

    std::function<void()> closeContext_;
    cps::CpsFacade& cps_;
    vitale::VitaleFacade& vitale_;
    TaskScheduler scheduler_;
    std::chrono::milliseconds shutdownDelay_;
    std::atomic<MvrAgentStompClient*> client_{nullptr};
    std::atomic<bool> connected_{false};
    mutable std::mutex stateMutex_;  // publishes sessionId_ and session_
    std::string sessionId_;
    std::shared_ptr<StompSession> session_;
    std::mutex dispatchMutex_;  // one command at a time for the whole agent
    CommandWorker worker_{"command"};
};

}  // namespace mivora::agent::stomp::client::stomp
