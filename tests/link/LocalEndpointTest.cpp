#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <string>
#include <vector>

#include "agent/stomp/client/rest/MvrAgentController.hpp"
#include "agent/stomp/client/stomp/IoThread.hpp"
#include "link/SocketProbe.hpp"

using namespace std::chrono_literals;
using mivora::agent::stomp::client::rest::MvrAgentController;
using mivora::agent::stomp::client::stomp::IoThread;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Endpoint {
    IoThread io;
    MvrAgentController controller{io.context(), 0, [] { return std::optional<std::string>(kId); }};
    Endpoint() { controller.start(); }

    /// A connected client socket.
    tcp::socket connect(boost::asio::io_context& client) const {
        tcp::socket s(client);
        s.connect({boost::asio::ip::make_address("127.0.0.1"), controller.port()});
        return s;
    }
};

/// Reads one whole answer of a request sent with "Connection: close".
std::string readAll(tcp::socket& s) {
    std::string out;
    char buf[1024];
    boost::system::error_code ec;
    while (!ec) out.append(buf, s.read_some(boost::asio::buffer(buf), ec));
    return out;
}

[[maybe_unused]] std::string get(const Endpoint& e, const std::string& hostLine) {
    boost::asio::io_context client;
    auto s = e.connect(client);
    const std::string req =
        "GET /mvr-agent/sessionId HTTP/1.1\r\n" + hostLine + "Connection: close\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(req));
    return readAll(s);
}

}  // namespace

TEST(LocalEndpoint, acceptedConnectionsSendWithoutDelay) {
    Endpoint e;
    boost::asio::io_context client;
    auto s = e.connect(client);
    const std::string req = "GET /mvr-agent/sessionId HTTP/1.1\r\nHost: localhost\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(req));
    boost::asio::streambuf answer;
    boost::asio::read_until(s, answer, kId);  // served: the connection is accepted and still open
    EXPECT_EQ(linktest::noDelayOfSockets(e.controller.port(), false), std::vector<bool>{true});
}

