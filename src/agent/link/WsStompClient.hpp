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

#include "agent/link/StompSession.hpp"
#include "support/ProxySelector.hpp"

namespace mivora::agent::link {

/// Limits and timings of one STOMP-over-WebSocket client.
struct StompClientSettings {
    /// What the agent offers to send and asks to receive, in ms (0: none).
    std::chrono::milliseconds heartbeatSend{30000};
    std::chrono::milliseconds heartbeatReceive{30000};
    /// Largest inbound text message in UTF-16 units, binary message in bytes.
    std::size_t maxTextMessage = 32768;
    std::size_t maxBinaryMessage = 32768;
    /// Largest STOMP frame being reassembled, in bytes (setting mivora.agent.maxFrameSize).
    std::size_t maxFrameBytes = StompDecoder::kDefaultMaxFrameBytes;
    /// Bytes of replies waiting to be written: above the high-water mark the link stops reading
    /// the backend's commands, below the low-water mark it reads again.
    std::size_t pendingWriteHigh = std::size_t{1024} * 1024;
    std::size_t pendingWriteLow = std::size_t{256} * 1024;
    /// Frames handed to the session handler and not taken up yet: at this many the link stops
    /// reading until one is taken.
    std::size_t maxWaitingFrames = 1000;
    /// A backend that takes no byte of what waits to be written for this long is not reading at
    /// all: the link is cut.
    std::chrono::milliseconds writeStallLimit{60000};
    /// Bound of each set-up step (TCP, proxy tunnel, TLS, WebSocket and STOMP handshakes).
    std::chrono::milliseconds setupTimeout{30000};
    /// The close handshake's bound, from the close frame the backend sent or the link's own:
    /// past it the link ends the TCP connection itself, whatever the backend does meanwhile.
    std::chrono::milliseconds closeTimeout{3000};
};

/// What a connection does with heart-beats once CONNECTED has arrived (0: nothing).
struct HeartbeatPlan {
    /// Send an end-of-line after this long without writing.
    std::chrono::milliseconds sendEvery{0};
    /// Count the connection as lost after this long without reading.
    std::chrono::milliseconds silenceLimit{0};
    bool operator==(const HeartbeatPlan&) const = default;
};

/// Negotiates from our periods and the CONNECTED frame's "heart-beat" header: the larger period
/// of each direction wins, the silence limit is three times the received one. Every period is
/// taken at most as a day, so that no value a backend sends can overflow a timer.
[[nodiscard]] HeartbeatPlan negotiateHeartbeat(const StompClientSettings& ours,
                                               std::optional<std::string_view> header);

using HandshakeHeaders = std::vector<std::pair<std::string, std::string>>;

/// One STOMP-over-WebSocket client for one connection attempt (ws or wss, optionally through an
/// HTTP CONNECT tunnel). Its sessions carry the id it was made with.
class WsStompClient {
  public:
    /// Called once on the I/O thread: null when the CONNECTED frame arrived, else the failure.
    using Outcome = std::function<void(std::exception_ptr)>;

    /// io is run by one thread only (the link's I/O thread): it serialises the handlers.
    WsStompClient(boost::asio::io_context& io, std::string sessionId, StompClientSettings settings,
                  std::optional<support::HttpProxy> proxy);

    /// Starts the attempt and returns at once. Throws std::invalid_argument for a URL that is not
    /// ws or wss. The outcome comes before the handler's afterConnected.
    void connectAsync(const std::string& url, HandshakeHeaders headers,
                      std::shared_ptr<StompSessionHandler> handler, Outcome outcome);

  private:
    boost::asio::io_context& io_;
    std::string sessionId_;
    StompClientSettings settings_;
    std::optional<support::HttpProxy> proxy_;
};

/// Counts UTF-16 code units of UTF-8 text (the unit of the text message limit).
[[nodiscard]] std::size_t utf16Length(std::string_view utf8);

}  // namespace mivora::agent::link
