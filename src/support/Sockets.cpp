/*
 * Opens TCP sockets whose close-on-exec flag is set by the same system call that creates them,
 * then hands the descriptor to an Asio object. The connecting coroutine opens a new socket this
 * way for each endpoint it tries. The accepting one waits through Asio but calls accept4 itself. A
 * failure to open or connect throws, while the accepting coroutine returns its errors in the
 * tuple.
 */
#include "support/Sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>

namespace mivora::support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
int newSocket(const tcp& protocol) {
    // Passing SOCK_CLOEXEC here leaves no gap in which another thread's fork and exec could
    // inherit the descriptor, as a later fcntl would.
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0)
        throw boost::system::system_error(error_code(errno, boost::system::system_category()),
                                          "socket");
    return fd;
}

template <class Socket>
void assign(Socket& socket, const tcp& protocol, int fd) {
    error_code ec;
    socket.assign(protocol, fd, ec);
    // Asio owns the descriptor only once assign succeeds, so a failure must close it here or it
    // leaks.
    if (ec) {
        ::close(fd);
        throw boost::system::system_error(ec, "assign");
    }
}
}  // namespace

void openCloseOnExec(tcp::socket& socket, const tcp& protocol) {
    assign(socket, protocol, newSocket(protocol));
}

void openCloseOnExec(tcp::acceptor& acceptor, const tcp& protocol) {
    assign(acceptor, protocol, newSocket(protocol));
}

asio::awaitable<void> asyncConnectCloseOnExec(boost::beast::tcp_stream& stream,
                                              const tcp::resolver::results_type& endpoints) {
    // Thrown as it stands when the endpoint list is empty.
    error_code last = asio::error::not_found;
    for (const auto& entry : endpoints) {
        const tcp::endpoint endpoint = entry.endpoint();
        error_code ignored;
        // Asio refuses to assign to a socket that is already open, so one left from an earlier
        // attempt is closed first.
        stream.socket().close(ignored);
        openCloseOnExec(stream.socket(), endpoint.protocol());
        auto [ec] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return;
        last = ec;
        // The time-out covers every attempt, as in beast's range connect.
        if (ec == boost::beast::error::timeout || ec == asio::error::operation_aborted) break;
    }
    throw boost::system::system_error(last);
}

asio::awaitable<std::tuple<error_code, tcp::socket>> asyncAcceptCloseOnExec(
    tcp::acceptor& acceptor) {
    auto executor = co_await asio::this_coro::executor;
    error_code ec;
    // A connection that goes away between the wait and the accept must not block the thread.
    acceptor.native_non_blocking(true, ec);
    if (ec) co_return std::make_tuple(ec, tcp::socket(executor));
    for (;;) {
        auto [waitError] = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                                        asio::as_tuple(asio::use_awaitable));
        if (waitError) co_return std::make_tuple(waitError, tcp::socket(executor));
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Saved before another call can change errno. After the four errors below the loop
            // waits again; others, such as EMFILE, go to the caller.
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED)
                continue;
            co_return std::make_tuple(error_code(err, boost::system::system_category()),
                                      tcp::socket(executor));
        }
        tcp::socket socket(executor);
        // accept4 yields a bare descriptor, so its protocol is taken from the listener. If that
        // lookup fails, assign is skipped and the descriptor is closed below.
        const auto protocol = acceptor.local_endpoint(ec).protocol();
        if (!ec) socket.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            co_return std::make_tuple(ec, tcp::socket(executor));
        }
        co_return std::make_tuple(error_code{}, std::move(socket));
    }
}

}  // namespace mivora::support
