#pragma once
// Sockets that a started program never inherits: each is created close-on-exec (Asio's own
// socket and accept calls leave the flag off).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <tuple>

namespace mivora::support {

/// Opens the socket for the protocol, close-on-exec from its creation. Throws
/// boost::system::system_error.
void openCloseOnExec(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol);
void openCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor,
                     const boost::asio::ip::tcp& protocol);

/// Connects to the first of the endpoints that accepts, as beast's range connect does (under the
/// stream's time-out), each attempt on a socket opened close-on-exec. Throws
/// boost::system::system_error with the last attempt's error.
boost::asio::awaitable<void> asyncConnectCloseOnExec(
    boost::beast::tcp_stream& stream,
    const boost::asio::ip::tcp::resolver::results_type& endpoints);

/// Accepts one connection, its socket close-on-exec from its creation; the error as Asio's
/// async_accept gives it. The acceptor is set non-blocking.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>>
asyncAcceptCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace mivora::support
