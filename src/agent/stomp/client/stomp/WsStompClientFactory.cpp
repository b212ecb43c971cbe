/*
 * Picks the HTTP proxy for a connection attempt and builds the client that uses it. create asks
 * selectProxy on each call, so a changed property takes effect at the next attempt without
 * touching existing clients. The state shared between attempts is the process-wide default in
 * ProxySelector, which is overwritten only once both host and port have been accepted.
 */
#include "agent/stomp/client/stomp/WsStompClientFactory.hpp"

#include <charconv>

#include "support/Log.hpp"
#include "support/SystemProperties.hpp"
#include "support/Text.hpp"

namespace mivora::agent::stomp::client::stomp {

namespace {
std::optional<std::uint16_t> parsePort(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    const char* begin = text->data();
    // from_chars takes no leading plus, so "+8080" is parsed from the 8; a lone "+" leaves no
    // digits and is refused.
    if (*begin == '+') ++begin;
    long value = 0;
    auto [end, ec] = std::from_chars(begin, text->data() + text->size(), value);
    // The end check refuses trailing characters, so "8080x" yields no port although 8080 was read.
    if (ec != std::errc() || end != text->data() + text->size() || value < 1 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}
}  // namespace

std::optional<support::HttpProxy> WsStompClientFactory::selectProxy() {
    auto& props = support::SystemProperties::instance();
    auto host = props.get("http.proxyHost");
    // An empty host counts as unset.
    if (!host || host->empty()) return support::ProxySelector::getDefault();
    auto portText = props.get("http.proxyPort");
    auto port = parsePort(portText);
    if (!port) {
        support::log().warn(
            "proxy http {}:{} ignored: the port is not a number between 1 and 65535",
            support::escapeControl(*host), support::escapeControl(portText.value_or("null")));
        // Returns before setDefault, so the earlier process-wide proxy stays stored for a later
        // attempt.
        return std::nullopt;
    }
    support::log().info("proxy http {}:{}", support::escapeControl(*host), *port);
    support::log().debug("force the DefaultProxySelector to use.");
    support::HttpProxy proxy{*host, *port};
    support::ProxySelector::setDefault(proxy);
    return proxy;
}

std::unique_ptr<WsStompClient> WsStompClientFactory::create(boost::asio::io_context& io,
                                                            const std::string& sessionId,
                                                            const StompClientSettings& settings) {
    return std::make_unique<WsStompClient>(io, sessionId, settings, selectProxy());
}

}  // namespace mivora::agent::stomp::client::stomp
