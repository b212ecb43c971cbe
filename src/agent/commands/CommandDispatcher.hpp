#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/model/MvrAgentRequest.hpp"
#include "agent/model/MvrAgentResponse.hpp"
#include "cps/CpsFacade.hpp"
#include "vitale/VitaleFacade.hpp"

namespace mivora::agent::commands {

/// Runs a task once after a delay (the application's task scheduler, or a test's clock).
using TaskScheduler =
    std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

/// The 17 commands against the two card facades: one request in, one response out, one command
/// at a time for the whole agent. Knows nothing of STOMP.
class CommandDispatcher {
  public:
    /// closeContext closes the application; ADMIN_SHUTDOWN asks for it on the scheduler after
    /// shutdownDelay.
    CommandDispatcher(std::function<void()> closeContext, cps::CpsFacade& cps,
                      vitale::VitaleFacade& vitale, TaskScheduler scheduler,
                      std::chrono::milliseconds shutdownDelay = std::chrono::milliseconds(500));

    /// Carries out the request under the dispatch lock. A failure of any kind is logged and
    /// becomes the response's error; nothing is thrown.
    [[nodiscard]] model::MvrAgentResponse dispatch(
        const std::optional<model::MvrAgentRequest>& request, const std::string& sessionId);

    /// The lost-connection clean-up: CPS close, then Vitale close, without the dispatch lock. A
    /// failing close is logged as a warning and leaves the rest unclosed.
    void closeCards();

  private:
    void carryOut(model::MvrAgentResponse& response,
                  const std::optional<model::MvrAgentRequest>& payload);
    void performShutdown();

    std::function<void()> closeContext_;
    cps::CpsFacade& cps_;
    vitale::VitaleFacade& vitale_;
    TaskScheduler scheduler_;
    std::chrono::milliseconds shutdownDelay_;
    std::mutex dispatchMutex_;
};

}  // namespace mivora::agent::commands
