#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <string>

namespace mivora::support {

/// The proxy's answer to a CONNECT request.
struct HttpTunnelAnswer {
    int status = 0;
    std::string reason;
};

/// Asks the HTTP proxy at the other end of stream for a tunnel to host:port (an IPv6 host in
/// brackets) and reads its answer's header; a 2xx status means the stream now reaches the host.
/// Throws boost::system::system_error when the stream fails.
boost::asio::awaitable<HttpTunnelAnswer> requestHttpTunnel(boost::beast::tcp_stream& stream,
                                                           const std::string& host,
                                                           const std::string& port);

}  // namespace mivora::support
