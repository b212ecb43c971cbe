#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "support/PeerOwner.hpp"

using mivora::support::PeerOwner;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr uid_t kNobody = 65534;

/// A connection to a loopback listener, made by this process or by a child process run as
/// another user, seen from the listener's side.
struct Connection {
    enum class By { ThisProcess, Nobody };

    Connection(const std::string& listenAddress, const std::string& connectAddress, By by) {
        acceptor.open(asio::ip::make_address(listenAddress).is_v4() ? tcp::v4() : tcp::v6());
        acceptor.bind({asio::ip::make_address(listenAddress), 0});
        acceptor.listen();
        const tcp::endpoint target(asio::ip::make_address(connectAddress),
                                   acceptor.local_endpoint().port());
        if (by == By::ThisProcess) {
            client.connect(target);
        } else {
            connectAsNobody(target);
        }
        accepted = acceptor.accept();
        local = accepted.local_endpoint();
        peer = accepted.remote_endpoint();
    }
    ~Connection() {
        if (child > 0) {
            ::close(release);  // the child's read ends: it exits
            waitpid(child, nullptr, 0);
        }
    }

    // Only system calls in the child: the test process has other threads.
    void connectAsNobody(const tcp::endpoint& target) {
        int ready[2], wait[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(wait), 0);
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char byte = 0;
            ::close(ready[0]);
            ::close(wait[1]);  // the parent's end: its close ends the wait below
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
            // Made after the change of user: a socket is owned by the user that makes it.
            const int s = ::socket(target.protocol().family(), SOCK_STREAM, 0);
            if (s < 0 || ::connect(s, target.data(), static_cast<socklen_t>(target.size())) != 0)
                ::_exit(2);
            (void)::write(ready[1], &byte, 1);
            (void)::read(wait[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(wait[0]);
        release = wait[1];
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child could not connect";
        ::close(ready[0]);
    }

    asio::io_context io;
    tcp::acceptor acceptor{io};
    tcp::socket client{io};
    tcp::socket accepted{io};
    tcp::endpoint local, peer;
    pid_t child = -1;
    int release = -1;
};

}  // namespace

TEST(PeerOwner, findsTheUserOfTheConnectingSocketInEitherTable) {
    using By = Connection::By;
    struct Case {
        const char* name;
        const char* listen;
        const char* connect;
        By by;
        uid_t owner;
    };
    const std::vector<Case> cases = {
        {"IPv4, this process", "127.0.0.1", "127.0.0.1", By::ThisProcess, ::geteuid()},
        {"IPv4, another user", "127.0.0.1", "127.0.0.1", By::Nobody, kNobody},
        {"IPv6, this process", "::1", "::1", By::ThisProcess, ::geteuid()},
        {"IPv6, another user", "::1", "::1", By::Nobody, kNobody},
        {"an IPv6 socket to an IPv4 address, another user", "127.0.0.1", "::ffff:127.0.0.1",
         By::Nobody, kNobody},
    };
    for (const auto& c : cases) {
        Connection connection(c.listen, c.connect, c.by);
        for (auto table : {PeerOwner::Table::SockDiag, PeerOwner::Table::ProcNet})
            EXPECT_EQ(PeerOwner::lookup(table, connection.local, connection.peer), c.owner)
                << c.name << ", table " << static_cast<int>(table);
        EXPECT_EQ(PeerOwner::of(connection.local, connection.peer), c.owner) << c.name;
        // Seen from the connecting side, the owner of the accepting socket: this process.
        EXPECT_EQ(PeerOwner::of(connection.peer, connection.local), ::geteuid()) << c.name;
    }
}

TEST(PeerOwner, findsNothingForAConnectionThatIsNotThere) {
    Connection connection("127.0.0.1", "127.0.0.1", Connection::By::ThisProcess);
    const tcp::endpoint elsewhere(connection.peer.address(),
                                  static_cast<unsigned short>(connection.peer.port() ^ 1));
    const tcp::endpoint listener = connection.acceptor.local_endpoint();
    for (auto table : {PeerOwner::Table::SockDiag, PeerOwner::Table::ProcNet}) {
        SCOPED_TRACE(static_cast<int>(table));
        EXPECT_EQ(PeerOwner::lookup(table, connection.local, elsewhere), std::nullopt);
        // A listener matches any remote address: it is no connection to this one.
        EXPECT_EQ(PeerOwner::lookup(table, elsewhere, listener), std::nullopt);
        // A port pair of another family.
        EXPECT_EQ(
            PeerOwner::lookup(table, connection.local,
                              tcp::endpoint(asio::ip::make_address("::1"), connection.peer.port())),
            std::nullopt);
    }
}
