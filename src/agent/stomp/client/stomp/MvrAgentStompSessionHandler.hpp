#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "agent/commands/CommandDispatcher.hpp"
#include "agent/commands/CommandWorker.hpp"
#include "agent/link/StompSession.hpp"
#include "agent/model/MvrAgentRequest.hpp"
#include "agent/model/MvrAgentResponse.hpp"

namespace mivora::agent::stomp::client::stomp {

// The command table and the link's session this handler is built on.
using commands::CommandDispatcher;
using commands::CommandWorker;
using link::StompFrame;
using link::StompSession;
using link::StompSessionHandler;
using link::TransportFailure;

/// The session handler of the backend link: subscriptions and announcement on each session,
/// frames decoded and handed to the command worker, replies routed by the incoming destination,
/// and the clean-up of a lost connection. The STOMP layer calls it on the I/O thread; commands
/// run on its worker, one at a time in arrival order, through the dispatcher.
class MvrAgentStompSessionHandler final
    : public StompSessionHandler,
      public std::enable_shared_from_this<MvrAgentStompSessionHandler> {
  public:
    static constexpr std::string_view CPS = "cps";
    static constexpr std::string_view VITALE = "vitale";
    static constexpr std::string_view ADMIN = "admin";

    /// Each frame is taken up (StompSession::frameTaken) as its command starts: the link holds
    /// its reading while too many wait (none is refused).
    MvrAgentStompSessionHandler(std::string sessionId,
                                std::shared_ptr<CommandDispatcher> dispatcher);
    ~MvrAgentStompSessionHandler() override;
    MvrAgentStompSessionHandler(const MvrAgentStompSessionHandler&) = delete;
    MvrAgentStompSessionHandler& operator=(const MvrAgentStompSessionHandler&) = delete;

    void afterConnected(const std::shared_ptr<StompSession>& session,
                        const StompFrame& connected) override;
    void handleFrame(const std::shared_ptr<StompSession>& session, StompFrame frame) override;
    void handleTransportError(const std::shared_ptr<StompSession>& session,
                              const TransportFailure& failure) override;

    [[nodiscard]] const std::string& getSessionId() const { return sessionId_; }
    [[nodiscard]] bool isConnected() const { return connected_.load(); }
    /// Commands received and not started yet.
    [[nodiscard]] std::size_t queuedCommands() const { return worker_.waiting(); }
    /// Waits until the command started last, and every one before it, has had its answer written
    /// out (or dropped with its connection), for at most `bound`; false when time ran out.
    bool awaitAnswers(std::chrono::milliseconds bound);
    /// The most commands that have waited at one time.
    [[nodiscard]] std::size_t mostQueuedCommands() const { return worker_.mostWaiting(); }
    /// Called as soon as a connection is lost (the client schedules its next attempt); the cards
    /// close on the worker once the running command has ended.
    void setConnectionLost(std::function<void()> onLost);
    /// Ends the handler's work: waiting commands (a cards' close included) are dropped, the running
    /// one is waited for, a lost-connection report under way is waited for, and later reports are
    /// ignored. Idempotent.
    void stop();

  private:
    /// Carries out a frame's command; the frame's body is wiped once read. answered: an answer
    /// was handed to the session, which counts it once written.
    void onFrame(const std::shared_ptr<StompSession>& session, StompFrame& frame, bool& answered);
    /// Whether an error answer was handed to the session.
    bool handleException(const std::shared_ptr<StompSession>& session, const StompFrame& frame,
                         const std::exception& failure);
    /// The one route of every reply and error answer: a session that has ended drops it. Whether
    /// it was handed over (and will be counted once written or dropped with its connection).
    bool send(StompSession& session, const std::string& destination, std::string json);

    // Commands started, and commands whose answer has been written or dropped.
    void answerWritten();
    std::mutex answersMutex_;  // taken only with a waiter in awaitAnswers
    std::condition_variable answersWritten_;
    std::atomic<std::uint64_t> commandsStarted_{0};
    std::atomic<std::uint64_t> answersDone_{0};
    std::atomic<int> answerWaiters_{0};

    const std::string sessionId_;
    // The reply destinations of this session id, made once.
    const std::string replyVitale_;
    const std::string replyCps_;
    const std::string replyAdmin_;
    std::shared_ptr<CommandDispatcher> dispatcher_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopped_{false};
    mutable std::mutex stateMutex_;  // guards session_ and onLost_
    std::shared_ptr<StompSession> session_;
    std::function<void()> onLost_;
    std::shared_mutex lifeMutex_;  // a loss report holds it shared; stop() waits for it
    CommandWorker worker_{"command"};
};

}  // namespace mivora::agent::stomp::client::stomp
