#pragma once
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/stomp/client/stomp/StompSession.hpp"
#include "support/ProxySelector.hpp"

namespace mivora::agent::stomp::client::stomp {

/// Limits and timings of one STOMP-over-WebSocket client.
struct StompClientSettings {
    /// What the agent offers to send and asks to receive, in ms (0: none).
    std::chrono::milliseconds heartbeatSend{30000};
    std::chrono::milliseconds heartbeatReceive{30000};
    /// Largest inbound text message in UTF-16 units, binary message in bytes.
    std::size_t maxTextMessage = 32768;
    std::size_t maxBinaryMessage = 32768;
    /// Bytes waiting to be written; past it the backend is not reading and the link is lost.
    std::size_t maxPendingWrite = 4 * 1024 * 1024;
    /// Bound of each set-up step (TCP, proxy tunnel, TLS, WebSocket and STOMP handshakes).
    std::chrono::milliseconds setupTimeout{30000};
};

using HandshakeHeaders = std::vector<std::pair<std::string, std::string>>;

/// One STOMP-over-WebSocket client for one connection attempt (ws or wss, optionally through an
/// HTTP CONNECT tunnel). Its sessions carry the id it was made with.
class WsStompClient {
  public:
    /// Called once on the I/O thread: null when the CONNECTED frame arrived, else the failure.
    using Outcome = std::function<void(std::exception_ptr)>;

    WsStompClient(boost::asio::io_context& io, std::string sessionId, StompClientSettings settings,
                  std::optional<support::HttpProxy> proxy);

    /// Starts the attempt and returns at once. Throws std::invalid_argument for a URL that is not
    /// ws or wss. The outcome comes before the handler's afterConnected.
    void connectAsync(const std::string& url, HandshakeHeaders headers,
                      std::shared_ptr<StompSessionHandler> handler, Outcome outcome);

    [[nodiscard]] const std::optional<support::HttpProxy>& proxy() const { return proxy_; }
    [[nodiscard]] const StompClientSettings& settings() const { return settings_; }

  private:
    boost::asio::io_context& io_;
    std::string sessionId_;
    StompClientSettings settings_;
    std::optional<support::HttpProxy> proxy_;
};

/// Counts UTF-16 code units of UTF-8 text (the unit of the text message limit).
[[nodiscard]] std::size_t utf16Length(std::string_view utf8);

}  // namespace mivora::agent::stomp::client::stomp
