// A backend (or a proxy) that sends its WebSocket close frame and then keeps its end of the TCP
// connection open: the link ends the connection itself a few seconds after the close, and the
// next attempt follows on the link's schedule (the fixture shortens its delays).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/EventWaiter.hpp"
#include "common/LogCapture.hpp"
#include "link/AgentFixture.hpp"
#include "link/FramePeer.hpp"
#include "link/SocketProbe.hpp"

namespace {

using namespace std::chrono_literals;
using linktest::FramePeer;
using Clock = std::chrono::steady_clock;

std::string commands(std::size_t n) {
    const std::string one = FramePeer::textFrame(std::string("MESSAGE\ndestination:/topic/cps/") +
                                                 linktest::kSessionId +
                                                 "\nsubscription:0\n\n"
                                                 R"({"command":"CPS_IS_AVAILABLE"})" +
                                                 std::string(1, '\0'));
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes += one;
    return bytes;
}

/// The backend's end and the agent's, the agent's send buffer small: the replies the backend does
/// not read wait in the agent, past what the two sockets hold (a few hundred kB).
struct Linked {
    explicit Linked(linktest::link::StompClientSettings link = {})
        : agent(unused, settings(peer), false, link) {}
    static linktest::AgentFixture::Configuration::Settings settings(const FramePeer& p) {
        linktest::AgentFixture::Configuration::Settings s;
        s.baseUrl = p.url();
        return s;
    }
    /// Accepts the agent's connection and reads its subscriptions and announcement.
    void open(std::string_view heartbeat) {
        peer.acceptStomp(heartbeat);
        for (const int fd : linktest::socketsOnPort(peer.port(), true)) {
            const int bytes = 16 * 1024;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        }
        for (int subscriptions = 0; subscriptions < 3;)
            subscriptions += peer.readText().starts_with("SUBSCRIBE\n");
        ASSERT_TRUE(peer.readText().starts_with("SEND\ndestination:/messages/openSession"));
    }
    /// "" when the agent connects again within the bound (printed: how long it took), else what
    /// came instead.
    std::string nextConnection(Clock::time_point from, std::chrono::milliseconds bound) {
        try {
            peer.acceptStomp("0,0", bound);
        } catch (const std::exception& e) {
            return e.what();
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
        std::printf("next connection after %lld ms\n", static_cast<long long>(took.count()));
        return took < bound ? "" : "after " + std::to_string(took.count()) + " ms";
    }

    FramePeer peer;
    peers::TestBackend unused;
    linktest::AgentFixture agent;
};

TEST(BackendClose, aCloseFrameThenAnOpenConnectionEndsWithinTheCloseTimeout) {
    struct Case {
        const char* name;
        const char* heartbeat;
        std::size_t replies;  // answered, and waiting for the backend to read them
    };
    const std::vector<Case> cases = {
        {"heart-beats 0,0", "0,0", 0},
        {"heart-beats 4000,4000", "4000,4000", 0},
        {"2000 replies pending", "0,0", 2000},
    };
    // The replies stay below the high-water mark: the reading goes on, and reads the close.
    linktest::link::StompClientSettings link;
    link.pendingWriteHigh = std::size_t{64} << 20;
    link.pendingWriteLow = std::size_t{32} << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Linked l(link);
        l.open(c.heartbeat);
        const int fd = l.peer.descriptor();
        std::thread sender([fd, n = c.replies] {
            try {
                FramePeer::writeAll(fd, commands(n));
            } catch (const std::exception&) {
                // the link ended with these unread: told below
            }
        });
        const bool answered = testing_support::eventually(
            [&] { return l.agent.calls.calls().size() >= c.replies; }, 60s);
        EXPECT_TRUE(answered);
        if (answered) {
            const testing_support::LogCapture log;  // from here: the commands' traces are many
            const auto closed = Clock::now();
            l.peer.close(1001, "restarting");
            EXPECT_EQ(l.nextConnection(closed, 5s), "");
            EXPECT_TRUE(log.waitFor("closed by the backend: 1001 restarting", 1s)) << log.text();
        }
        ::shutdown(fd, SHUT_RDWR);  // a sender still blocked, had the link stopped reading
        sender.join();
    }
}

// The close frame comes behind commands that the link does not read while their replies wait.
// A backend that reads nothing is cut at the stall limit, as any backend that takes nothing; one
// that takes the replies has its close read in turn, and the connection ends within the close
// timeout, long before the stall limit (the library's close answer holds the replies back).
TEST(BackendClose, aCloseBehindUnreadCommandsEndsWithinTheStallLimit) {
    struct Case {
        const char* name;
        bool reads;
        std::chrono::milliseconds stallLimit;
        std::chrono::milliseconds bound;  // from the first command sent
    };
    const std::vector<Case> cases = {
        {"the backend reads nothing", false, 2s, 2s + 5s},
        // The 2000 commands, the close timeout, and a margin.
        {"the backend reads the replies", true, 60s, 10s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        linktest::link::StompClientSettings link;
        link.pendingWriteHigh = 16 * 1024;
        link.pendingWriteLow = 4 * 1024;
        link.writeStallLimit = c.stallLimit;
        Linked l(link);
        l.open("0,0");
        const int fd = l.peer.descriptor();
        const auto sent = Clock::now();
        std::thread sender([fd] {
            try {
                FramePeer::writeAll(fd, commands(2000) + FramePeer::closeFrame(1001, "restarting"));
            } catch (const std::exception&) {
                // the link ended with these unread
            }
        });
        // Bytes as they come, until the link ends the connection.
        std::thread reader([fd, reads = c.reads] {
            if (!reads) return;
            char buffer[4096];
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        });
        EXPECT_EQ(l.nextConnection(sent, c.bound), "");
        ::shutdown(fd, SHUT_RDWR);  // a sender or reader still blocked, had the link not ended it
        sender.join();
        reader.join();
    }
}

}  // namespace
