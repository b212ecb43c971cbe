#pragma once

#include "desktop/Desktop.hpp"

namespace mivora::agent::system {

/// The agent's notification-area icon and its menu.
class MivoraSystrayManager {
  public:
    explicit MivoraSystrayManager(desktop::Desktop& desktop);

    /// Removes the agent's icons from the notification area; returns at once and never throws,
    /// so it can run just before the process halts.
    void unregisterPreviousTrayIcons() noexcept;

  private:
    desktop::Desktop& desktop_;
};

}  // namespace mivora::agent::system
