#pragma once
#include <functional>

#include "agent/system/HttpProxyManager.hpp"

namespace mivora::agent::system {

/// Puts the proxy saved in the launcher's options file into the system properties before any
/// other component exists.
class ProxyConfiguration {
  public:
    using Initializer = std::function<void()>;

    /// The start-up step; runs once, on the start-up thread. A missing file changes nothing; an
    /// unreadable one is logged and the start goes on.
    [[nodiscard]] static Initializer proxyInitializer(HttpProxyManager::HomeFolder home = {});
};

}  // namespace mivora::agent::system
