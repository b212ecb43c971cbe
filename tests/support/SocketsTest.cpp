// Sockets that a started program must not inherit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>

#include "support/Sockets.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// F_GETFD reads the descriptor's own flags. A failed call gives a negative number, so an invalid
// descriptor counts as not close-on-exec.
bool closeOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// A loopback port that refuses connections: bound, never listening.
tcp::endpoint refusingEndpoint(int& fd) {
    // Handed to the caller, who keeps it open while connecting: the open socket holds the port,
    // and closing it earlier would let another program take it.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    // The port was left at zero for the system to choose; this reads back the chosen one, in
    // network byte order.
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    return {asio::ip::make_address_v4("127.0.0.1"), ntohs(address.sin_port)};
}

TEST(Sockets, theAcceptorAndEverySocketItAcceptsOrConnectsAreCloseOnExec) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    mivora::support::openCloseOnExec(acceptor, tcp::v4());
    acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor.listen();
    int refusingFd = -1;
    const auto refusing = refusingEndpoint(refusingFd);
    // The first endpoint refuses: the second attempt gets a socket of its own, close-on-exec too.
    const std::array endpoints{refusing, acceptor.local_endpoint()};
    // Built from the endpoints directly, without a name lookup; the host and the service are just
    // labels here.
    const auto results =
        tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), "host", "port");

    boost::beast::tcp_stream client(io);
    boost::system::error_code acceptError;
    // Optional because a socket cannot be made without an executor; the coroutine fills it in.
    std::optional<tcp::socket> socket;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto [ec, accepted] = co_await mivora::support::asyncAcceptCloseOnExec(acceptor);
            acceptError = ec;
            socket.emplace(std::move(accepted));
        },
        asio::detached);
    auto connected = asio::co_spawn(io, mivora::support::asyncConnectCloseOnExec(client, results),
                                    asio::use_future);
    // Both coroutines run here, on this thread, until no work is left. Waiting on the future
    // before this call would block forever.
    io.run();
    connected.get();
    ASSERT_FALSE(acceptError) << acceptError.message();
    ASSERT_TRUE(socket);
    EXPECT_TRUE(closeOnExec(acceptor.native_handle()));
    EXPECT_TRUE(closeOnExec(socket->native_handle()));
    EXPECT_TRUE(closeOnExec(client.socket().native_handle()));
    // The accepted socket's peer is the client's own address, so the two ends belong to one
    // connection.
    EXPECT_EQ(socket->remote_endpoint(), client.socket().local_endpoint());

    // Only refusals: the last attempt's error.
    io.restart();
    const std::array refusals{refusing};
    const auto onlyRefusals =
        tcp::resolver::results_type::create(refusals.begin(), refusals.end(), "h", "p");
    auto failed = asio::co_spawn(io, mivora::support::asyncConnectCloseOnExec(client, onlyRefusals),
                                 asio::use_future);
    // Without the restart above this would return at once, since the context stopped when the
    // first run ran out of work.
    io.run();
    try {
        // Rethrows what the coroutine threw; a normal return means that a connection was made.
        failed.get();
        ADD_FAILURE() << "connected to a refusing port";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::connection_refused);
    }
    ::close(refusingFd);
}

}  // namespace
