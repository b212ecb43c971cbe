/*
 * Sends a CONNECT request over a stream that is already connected and returns the proxy's status
 * and reason; a refusal is returned, not thrown.
 */
#include "support/HttpTunnel.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace mivora::support {

namespace http = boost::beast::http;
using boost::asio::use_awaitable;

boost::asio::awaitable<HttpTunnelAnswer> requestHttpTunnel(boost::beast::tcp_stream& stream,
                                                           const std::string& host,
                                                           const std::string& port) {
    // A colon in the host is taken to mean an IPv6 address: ::1 with port 8080 gives [::1]:8080.
    const std::string authority =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    // No deadline is set here; whatever limit the caller put on the stream bounds this write and
    // the read below.
    co_await http::async_write(stream, req, use_awaitable);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body for us
    co_await http::async_read_header(stream, buffer, parser, use_awaitable);
    const auto& res = parser.get();
    co_return HttpTunnelAnswer{static_cast<int>(res.result_int()), std::string(res.reason())};
}

}  // namespace mivora::support
