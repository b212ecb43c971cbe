#pragma once
#include <functional>

#include "agent/system/MivoraSystrayManager.hpp"
#include "support/Scheduler.hpp"

namespace mivora::agent {

/// Ends the process as soon as the application closes: the task scheduler is stopped, the
/// notification area tidied, and the process halted with status 0. The card facades are not
/// closed and the link is dropped as it stands.
class ContextClosedHandler {
  public:
    using Halt = std::function<void(int)>;

    ContextClosedHandler(support::Scheduler& scheduler,
                         system::MivoraSystrayManager& systrayManager, Halt halt);

    /// Runs on the thread that closes the application.
    void onApplicationEvent();

  private:
    support::Scheduler& scheduler_;
    system::MivoraSystrayManager& systrayManager_;
    Halt halt_;
};

}  // namespace mivora::agent
