#include "agent/system/MivoraSystrayManager.hpp"

#include "support/Log.hpp"

namespace mivora::agent::system {

MivoraSystrayManager::MivoraSystrayManager(desktop::Desktop& desktop) : desktop_(desktop) {}

void MivoraSystrayManager::unregisterPreviousTrayIcons() noexcept {
    try {
        support::log().info("unregisterPreviousTrayIcons()");
    } catch (...) {
    }
    desktop_.removeTrayIcons();
}

}  // namespace mivora::agent::system
