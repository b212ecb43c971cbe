#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace mivora::support {

struct HttpProxy {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const HttpProxy&) const = default;
};

/// The process-wide HTTP proxy of every outgoing http/https/ws/wss connection. Once set it stays
/// until replaced. Thread-safe.
class ProxySelector {
  public:
    [[nodiscard]] static std::optional<HttpProxy> getDefault();
    static void setDefault(std::optional<HttpProxy> proxy);
};

}  // namespace mivora::support
