/*
 * Stops the scheduler and unregisters the tray icons before the halt, which by default does not
 * return.
 */
#include "agent/ContextClosedHandler.hpp"

#include "support/Log.hpp"

namespace mivora::agent {

// Keeps references only: the scheduler and the tray manager must outlive this handler.
ContextClosedHandler::ContextClosedHandler(support::Scheduler& scheduler,
                                           system::MivoraSystrayManager& systrayManager, Halt halt)
    : scheduler_(scheduler), systrayManager_(systrayManager), halt_(std::move(halt)) {}

void ContextClosedHandler::onApplicationEvent() {
    auto& log = support::log();
    log.info("Mivora - shutdown");
    scheduler_.shutdown();
    systrayManager_.unregisterPreviousTrayIcons();
    log.info("Force Halt");
    halt_(0);
}

}  // namespace mivora::agent
