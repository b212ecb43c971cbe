#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include "agent/link/IoThread.hpp"
#include "agent/stomp/client/rest/MvrAgentController.hpp"
#include "common/AsNobody.hpp"
#include "common/LogCapture.hpp"
#include "link/SocketProbe.hpp"
#include "support/Log.hpp"

using namespace std::chrono_literals;
using mivora::agent::link::IoThread;
using mivora::agent::stomp::client::rest::MvrAgentController;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

/// A connected client socket.
tcp::socket connectTo(const MvrAgentController& controller, boost::asio::io_context& client) {
    tcp::socket s(client);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), controller.port()});
    return s;
}

struct Endpoint {
    IoThread io;
    MvrAgentController controller{io.context(), 0, [] { return std::optional<std::string>(kId); }};
    Endpoint() { controller.start(); }

    tcp::socket connect(boost::asio::io_context& client) const {
        return connectTo(controller, client);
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

std::string get(const MvrAgentController& controller, const std::string& hostLine) {
    boost::asio::io_context client;
    auto s = connectTo(controller, client);
    const std::string req =
        "GET /mvr-agent/sessionId HTTP/1.1\r\n" + hostLine + "Connection: close\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(req));
    return readAll(s);
}

}  // namespace

TEST(LocalEndpoint, answersOnlyAHostNamingTheLoopback) {
    Endpoint e;
    const std::string port = std::to_string(e.controller.port());
    struct Case {
        std::string hostLine;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"Host: localhost\r\n", true},
        {"Host: LocalHost:" + port + "\r\n", true},
        {"Host: 127.0.0.1\r\n", true},
        {"Host: 127.0.0.1:" + port + "\r\n", true},
        {"Host: [::1]\r\n", true},
        {"Host: [::1]:" + port + "\r\n", true},
        {"Host: attacker.example\r\n", false},
        {"Host: attacker.example:" + port + "\r\n", false},
        {"Host: localhost.attacker.example\r\n", false},
        {"Host: 127.0.0.2\r\n", false},
        {"Host: localhost:80x\r\n", false},
        {"Host: \r\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto answer = get(e.controller, c.hostLine);
        if (c.answered) {
            EXPECT_NE(answer.find("200 OK"), std::string::npos) << c.hostLine;
            EXPECT_TRUE(answer.ends_with(std::string("\r\n\r\n") + kId)) << c.hostLine;
        } else {
            EXPECT_NE(answer.find("403 Forbidden"), std::string::npos) << c.hostLine << answer;
            EXPECT_EQ(answer.find(kId), std::string::npos) << c.hostLine;
        }
    }
}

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

TEST(LocalEndpoint, runningOutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
    Endpoint e;
    // UBSan's first check of a dynamic type opens a pipe, and misreports when it cannot: the
    // types of the accept path and of its failure are checked once before descriptors run out.
    ASSERT_NE(get(e.controller, "Host: localhost\r\n").find("200 OK"), std::string::npos);
    std::promise<pthread_t> ioThread;
    boost::asio::post(e.io.context(), [&] {
        const boost::system::error_code ec(EMFILE, boost::system::system_category());
        if (ec == boost::asio::error::no_descriptors && !ec.message().empty())
            mivora::support::log().debug("{}", ec.message());
        ioThread.set_value(pthread_self());
    });
    clockid_t ioClock{};
    ASSERT_EQ(pthread_getcpuclockid(ioThread.get_future().get(), &ioClock), 0);
    auto cpu = [&] {
        timespec t{};
        clock_gettime(ioClock, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };

    // A request waits in the listen queue while no descriptor is left to accept it.
    boost::asio::io_context client;
    auto s = e.connect(client);
    const std::string req =
        "GET /mvr-agent/sessionId HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    std::vector<int> taken;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) taken.push_back(fd);
    boost::asio::write(s, boost::asio::buffer(req));
    const auto before = cpu();
    std::this_thread::sleep_for(500ms);  // the window over which the I/O thread's CPU is measured
    const auto spent = cpu() - before;
    for (int fd : taken) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LT(spent, 100ms) << "the accept loop spins";

    const auto answer = readAll(s);
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << "accepted once descriptors are back";
    EXPECT_TRUE(answer.ends_with(kId));
}

TEST(LocalEndpoint, refusesLargeHeadersAndAnyBodyWithoutReadingIt) {
    Endpoint e;
    const std::string start = "GET /mvr-agent/sessionId HTTP/1.1\r\nHost: localhost\r\n";
    // Filled up to `size` bytes of header, the final CR LF included.
    auto padded = [&](std::size_t size) {
        const std::string end = "Connection: close\r\n\r\n";
        const std::string name = "X-Pad: ";
        return start + name + std::string(size - start.size() - name.size() - 2 - end.size(), 'a') +
               "\r\n" + end;
    };
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"headers of 8 KiB", padded(8 * 1024), "200 OK"},
        {"headers over 8 KiB", padded(8 * 1024 + 1), "431 Request Header Fields Too Large"},
        {"headers of 1 MiB", padded(1024 * 1024), "431 Request Header Fields Too Large"},
        {"an empty body", start + "Content-Length: 0\r\nConnection: close\r\n\r\n", "200 OK"},
        // Only the start of the body is sent: the answer comes without waiting for the rest.
        {"a body of 1 MiB", start + "Content-Length: 1048576\r\n\r\n" + std::string(100, 'x'),
         "413 Payload Too Large"},
        {"a chunked body", start + "Transfer-Encoding: chunked\r\n\r\n5\r\nab",
         "413 Payload Too Large"},
    };
    for (const auto& c : cases) {
        boost::asio::io_context client;
        auto s = e.connect(client);
        boost::system::error_code ec;
        boost::asio::write(s, boost::asio::buffer(c.request), ec);  // a refusal may cut it short
        const auto answer = readAll(s);
        EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.name << answer;
    }
}

// Each refusal is answered, then the connection closed: a body is never read, nor is anything
// after a request that cannot be read.
TEST(LocalEndpoint, answersWhatItRefuses) {
    Endpoint e;
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    const std::string host = "Host: localhost\r\n";
    const std::vector<Case> cases = {
        // Its body is not read: only its start is sent, and the answer comes at once.
        {"a POST with a body",
         "POST /mvr-agent/sessionId HTTP/1.1\r\n" + host + "Content-Length: 1048576\r\n\r\nab",
         "405 Method Not Allowed"},
        {"a chunked PUT",
         "PUT /mvr-agent/sessionId HTTP/1.1\r\n" + host +
             "Transfer-Encoding: chunked\r\n\r\n5\r\nab",
         "405 Method Not Allowed"},
        {"a POST without a body",
         "POST /mvr-agent/sessionId HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         "405 Method Not Allowed"},
        {"a DELETE",
         "DELETE /mvr-agent/sessionId HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         "405 Method Not Allowed"},
        {"a method of its own",
         "FETCH /mvr-agent/sessionId HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         "405 Method Not Allowed"},
        {"bare LF line ends", "GET /mvr-agent/sessionId HTTP/1.1\nHost: localhost\n\n",
         "400 Bad Request"},
        {"a bare LF after the start line", "GET /mvr-agent/sessionId HTTP/1.1\n" + host + "\r\n",
         "400 Bad Request"},
        {"a bare LF ending a field", "GET /mvr-agent/sessionId HTTP/1.1\r\nHost: localhost\n\r\n",
         "400 Bad Request"},
        {"HTTP/0.9", "GET /mvr-agent/sessionId\r\n", "400 Bad Request"},
        {"HTTP/0.9 with a blank line", "GET /mvr-agent/sessionId\r\n\r\n", "400 Bad Request"},
        {"a version of its own", "GET /mvr-agent/sessionId HTTP/2.0x\r\n" + host + "\r\n",
         "400 Bad Request"},
    };
    for (const auto& c : cases) {
        boost::asio::io_context client;
        auto s = e.connect(client);
        boost::system::error_code ec;
        boost::asio::write(s, boost::asio::buffer(c.request), ec);
        const auto answer = readAll(s);  // up to the close
        EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.name << answer;
        EXPECT_EQ(answer.find(kId), std::string::npos) << c.name;
        const bool methodRefused = std::string_view(c.status).starts_with("405");
        EXPECT_EQ(answer.find("\r\nAllow: GET, HEAD\r\n") != std::string::npos, methodRefused)
            << c.name << answer;
    }
    // A method refused on a request read whole keeps the connection for the next request.
    boost::asio::io_context client;
    auto s = e.connect(client);
    const std::string post = "POST /mvr-agent/sessionId HTTP/1.1\r\n" + host + "\r\n";
    const std::string get =
        "GET /mvr-agent/sessionId HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(post + get));
    const auto answers = readAll(s);
    EXPECT_TRUE(answers.starts_with("HTTP/1.1 405 Method Not Allowed")) << answers;
    EXPECT_TRUE(answers.ends_with(kId)) << answers;
}

// A refused method's body is never read: its connection closes with the answer, so that no body
// is ever read as the next request. HEAD, which Allow names, is served.
TEST(LocalEndpoint, aRefusedBodyIsNeverReadAsTheNextRequest) {
    Endpoint e;
    const std::string get = "GET /mvr-agent/sessionId HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string post =
        "POST /mvr-agent/sessionId HTTP/1.1\r\nHost: localhost\r\n"
        "Content-Type: text/plain\r\nContent-Length: " +
        std::to_string(get.size()) + "\r\n\r\n" + get;
    boost::asio::io_context client;
    auto s = e.connect(client);
    boost::asio::write(s, boost::asio::buffer(post));
    // What comes within 1 s, and whether the connection ended by then.
    std::string answer;
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{s.native_handle(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        char buf[1024];
        const auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;  // its end, or a reset for the body left unread
            break;
        }
        answer.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(closed) << "the connection stays open: " << answer;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << "one answer only: " << answer;
    EXPECT_EQ(answer.find(kId), std::string::npos) << answer;

    auto head = e.connect(client);
    boost::asio::write(head, boost::asio::buffer(std::string(
                                 "HEAD /mvr-agent/sessionId HTTP/1.1\r\nHost: localhost\r\n"
                                 "Connection: close\r\n\r\n")));
    const auto headAnswer = readAll(head);
    EXPECT_TRUE(headAnswer.starts_with("HTTP/1.1 200 OK\r\n")) << headAnswer;
    EXPECT_NE(headAnswer.find("\r\nContent-Length: 36\r\n"), std::string::npos) << headAnswer;
    EXPECT_TRUE(headAnswer.ends_with("\r\n\r\n")) << "no body: " << headAnswer;
}

TEST(LocalEndpoint, aNewcomerPastTheCapClosesTheConnectionThatWaitedLongest) {
    Endpoint e;
    boost::asio::io_context client;
    std::vector<tcp::socket> waiting;
    for (std::size_t i = 0; i < MvrAgentController::kMaxConnections; ++i) {
        waiting.push_back(e.connect(client));
        // Half a request: each waits for the rest of its own.
        boost::asio::write(waiting.back(), boost::asio::buffer(std::string("GET /mvr-agent/")));
    }
    // Accepted in order, once the last is: the first is then the one that waited longest.
    ASSERT_TRUE(get(e.controller, "Host: localhost\r\n").ends_with(kId))
        << "the newcomer is answered";
    auto closed = [](tcp::socket& s) {
        pollfd p{s.native_handle(), POLLIN | POLLRDHUP, 0};
        return ::poll(&p, 1, 10000) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLIN)) != 0;
    };
    EXPECT_TRUE(closed(waiting.front())) << "the oldest waiting connection was closed";
    // The others still wait: the second finishes its request and has its answer.
    const std::string rest = "sessionId HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    boost::asio::write(waiting[1], boost::asio::buffer(rest));
    EXPECT_TRUE(readAll(waiting[1]).ends_with(kId));
}

// The second session of a shared workstation: its agent finds the port held by the first
// session's, tries it again while it runs, and listens once that one has ended.
TEST(LocalEndpoint, aPortHeldAtStartIsTriedAgainUntilItListens) {
    testing_support::LogCapture log;  // its sink joins the logger before the I/O thread logs
    boost::asio::io_context other;
    tcp::acceptor held(other, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = held.local_endpoint().port();
    IoThread io;
    constexpr auto kRetry = 100ms;
    MvrAgentController controller(
        io.context(), port, [] { return std::optional<std::string>(kId); }, kRetry);
    std::promise<std::uint16_t> told;
    auto listening = told.get_future();
    controller.start([&](std::uint16_t p) { told.set_value(p); });
    EXPECT_EQ(controller.port(), 0);
    // Tried again a few times meanwhile, each in vain.
    EXPECT_EQ(listening.wait_for(5 * kRetry), std::future_status::timeout);
    held.close();
    ASSERT_EQ(listening.wait_for(kRetry + 2s), std::future_status::ready)
        << "not listening after the port was freed";
    EXPECT_EQ(listening.get(), port);
    EXPECT_EQ(controller.port(), port);
    const auto answer = get(controller, "Host: localhost\r\n");
    EXPECT_TRUE(answer.ends_with(std::string("\r\n\r\n") + kId)) << answer;
    const auto text = log.text();
    const std::string failed = "Local endpoint not available on port " + std::to_string(port) +
                               ": bind: Address already in use";
    EXPECT_NE(text.find(failed), std::string::npos) << text;
    EXPECT_EQ(text.find(failed), text.rfind("Local endpoint not available")) << "logged once";
    const std::string listens = "Local endpoint on 127.0.0.1:" + std::to_string(port) + "\n";
    EXPECT_NE(text.find(listens), std::string::npos) << text;
    EXPECT_EQ(text.find(listens), text.rfind(listens)) << "logged once";
}

TEST(LocalEndpoint, answersOnlyTheAgentsOwnUser) {
    testing_support::LogCapture log;  // its sink joins the logger before the I/O thread logs
    Endpoint e;
    ASSERT_NE(get(e.controller, "Host: localhost\r\n").find("200 OK"), std::string::npos);
    // Another user of the machine: a child process run as nobody, system calls only (the test
    // has other threads). It writes what it was answered to the pipe.
    const auto port = e.controller.port();
    const auto run = testing_support::asNobody([port](int out) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 2;
        constexpr char request[] =
            "GET /mvr-agent/sessionId HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        if (::write(s, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1))
            return 3;
        char buf[512];
        for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;)
            (void)::write(out, buf, static_cast<std::size_t>(n));
        return 0;
    });
    const std::string& answer = run.output;
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden")) << answer;
    EXPECT_EQ(answer.find(kId), std::string::npos) << answer;
    EXPECT_TRUE(
        log.waitFor("Local endpoint: a request of user 65534 refused, not the agent's user"))
        << log.text();
}
