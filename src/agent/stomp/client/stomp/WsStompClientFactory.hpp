#pragma once
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "agent/link/WsStompClient.hpp"

namespace mivora::agent::stomp::client::stomp {

using link::StompClientSettings;
using link::WsStompClient;

/// Builds a fresh client for every connection attempt, reading the HTTP proxy at each one.
class WsStompClientFactory {
  public:
    /// With "http.proxyHost" set and a valid "http.proxyPort" the process-wide proxy is replaced;
    /// with the host unset the one in force (if any) is kept; a bad port leaves this attempt
    /// without a proxy.
    [[nodiscard]] static std::unique_ptr<WsStompClient> create(
        boost::asio::io_context& io, const std::string& sessionId,
        const StompClientSettings& settings = {});
    /// The proxy of the next attempt, updating the process-wide selection as create does.
    [[nodiscard]] static std::optional<support::HttpProxy> selectProxy();
};

}  // namespace mivora::agent::stomp::client::stomp
