/*
 * Runs the WebSocket STOMP client against real sockets: a TestBackend for ordinary exchanges, and
 * a FramePeer where single WebSocket frames or a slow reader matter. A test starts an attempt,
 * waits for its outcome, then works through the session that the handler received. The client's
 * work runs on the fixture's I/O thread, so what both sides touch is read through the handler's
 * waiter or under its lock. The tests cover connecting, framing and order of writes, holding back
 * reads under pressure, heart-beats, limits, faults, TLS and proxies. Some change process-wide
 * settings and have to restore them.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "agent/link/IoThread.hpp"
#include "agent/link/WsStompClient.hpp"
#include "agent/stomp/client/stomp/WsStompClientFactory.hpp"
#include "common/EventWaiter.hpp"
#include "common/LogCapture.hpp"
#include "link/FramePeer.hpp"
#include "link/LinkFixtures.hpp"
#include "link/SocketProbe.hpp"
#include "peers/TestBackend.hpp"
#include "support/HttpsClient.hpp"
#include "support/Log.hpp"
#include "support/ProxySelector.hpp"
#include "support/SystemProperties.hpp"

using namespace linktest;
using namespace std::string_literals;
using link::StompClientSettings;
using link::WsStompClient;

namespace {

// One connection attempt as the test sees it: the handler records frames and losses, the promise
// carries the error text. The future is taken from the promise in a member initializer, so it must
// stay declared after it.
struct Attempt {
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::promise<std::string> outcome;  // "" on success
    std::future<std::string> result = outcome.get_future();
};

class WsStompClientTest : public ::testing::Test {
  protected:
    // Starts connecting and returns at once; the result arrives later through the attempt. A
    // malformed URL is not reported that way but thrown from here. The client object is gone when
    // this returns, so the link must live on without it.
    std::unique_ptr<Attempt> start(const std::string& url, StompClientSettings settings = {},
                                   std::optional<mivora::support::HttpProxy> proxy = std::nullopt,
                                   link::HandshakeHeaders headers = {{"agentSessionId", "s-1"}},
                                   std::shared_ptr<RecordingHandler> handler = {}) {
        // The attempt is on the heap because the callback keeps a bare pointer to its promise. It
        // must neither move nor be destroyed before the outcome is told.
        auto a = std::make_unique<Attempt>();
        if (handler) a->handler = std::move(handler);
        WsStompClient client(io.context(), "s-1", settings, proxy);
        auto* p = &a->outcome;
        client.connectAsync(url + "/mvr-agent-backend", std::move(headers), a->handler,
                            [p](std::exception_ptr e) {
                                if (!e) return p->set_value("");
                                try {
                                    std::rethrow_exception(e);
                                } catch (const std::exception& ex) {
                                    p->set_value(ex.what());
                                }
                            });
        return a;
    }
    /// "" once connected and the handler holds its session: the outcome is told before
    /// afterConnected hands the session over.
    static std::string outcome(Attempt& a) {
        if (a.result.wait_for(10s) != std::future_status::ready) return "timeout";
        auto r = a.result.get();
        if (r.empty() && !a.handler->w.wait([&] { return a.handler->session != nullptr; }))
            return "connected without handing the session over";
        return r;
    }
    // Waits for the first loss; false means that none came before the waiter gave up.
    static bool lost(Attempt& a) {
        return a.handler->w.wait([&] { return !a.handler->losses.empty(); });
    }
    link::IoThread io;
};

TEST_F(WsStompClientTest, handshakeCarriesOnlyTheGivenHeadersAndConnectAsksForHeartbeats) {
    peers::TestBackend backend;
    auto a =
        start(backend.url(), {}, {}, {{"Authorization", "Basic dTpw"}, {"agentSessionId", "s-1"}});
    ASSERT_EQ(outcome(*a), "");
    auto headers = backend.handshakeHeaders();
    std::map<std::string, std::string> got(headers.begin(), headers.end());
    EXPECT_EQ(got["Authorization"], "Basic dTpw");
    EXPECT_EQ(got["agentSessionId"], "s-1");
    // The complete set of names is compared, so an extra header, such as a User-Agent or an
    // Origin, fails the test just as a missing one does.
    std::set<std::string> names;
    for (const auto& [k, v] : headers) names.insert(k);
    EXPECT_EQ(names,
              (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                     "Sec-WebSocket-Version", "Authorization", "agentSessionId"}));
    auto connect = backend.waitFrame([](auto& f) { return f.command == "CONNECT"; });
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->headers["heart-beat"], "30000,30000");
    EXPECT_EQ(connect->headers["accept-version"], "1.1,1.2");
    // Credentials travel in the Authorization header of the handshake and must not show up in the
    // CONNECT frame.
    EXPECT_FALSE(connect->headers.count("login"));
    EXPECT_FALSE(connect->headers.count("passcode"));
}

TEST_F(WsStompClientTest, theLinkSocketSendsEachFrameWithoutDelay) {
    peers::TestBackend backend;
    auto a = start(backend.url());
    ASSERT_EQ(outcome(*a), "");
    // Expects exactly one socket, with TCP_NODELAY set. Without it, Nagle's algorithm may hold a
    // small frame back while earlier data is still unacknowledged.
    EXPECT_EQ(noDelayOfSockets(backend.port(), true), std::vector<bool>{true});
}

TEST_F(WsStompClientTest, aPortOutsideTheRangeFailsBeforeAnythingIsSent) {
    peers::TestBackend backend;
    // The same port plus 65536 would reach the backend if the number wrapped around.
    const std::string wrapped = std::to_string(backend.port() + 65536);
    for (const std::string& port : {wrapped, "0"s, "99999999999999999999"s, "-1"s, ""s}) {
        const std::string url = "ws://user:secret@127.0.0.1:" + port;
        try {
            (void)start(url);
            ADD_FAILURE() << url << " was accepted";
        } catch (const std::invalid_argument& e) {
            // The URL carries a password, and the error text may end up in a log, so the message
            // must not repeat it.
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
        }
    }
    auto a = start("ws://127.0.0.1:" + std::to_string(backend.port()));
    ASSERT_EQ(outcome(*a), "");
    EXPECT_EQ(backend.connections(), 1u) << "only the good URL reached the backend";
}

TEST(WsStompClientFactory, aProxyPortOutsideTheRangeLeavesTheAttemptDirect) {
    auto& props = mivora::support::SystemProperties::instance();
    // The properties and the default selector belong to the whole process. The default is cleared
    // first so that it cannot supply a proxy of its own, and everything set here is removed at the
    // end.
    mivora::support::ProxySelector::setDefault(std::nullopt);
    props.set("http.proxyHost", "127.0.0.1");
    // 84686 would wrap around to 19150 and 65536 to 0. A bad port means no proxy at all, not a
    // proxy on some other port, and it raises no error.
    for (const char* port : {"84686", "65536", "0", "-80", "80x", ""}) {
        props.set("http.proxyPort", port);
        EXPECT_EQ(stomp::WsStompClientFactory::selectProxy(), std::nullopt) << port;
    }
    // A leading plus sign is accepted and gives the plain number 8080.
    props.set("http.proxyPort", "+8080");
    EXPECT_EQ(stomp::WsStompClientFactory::selectProxy(),
              (mivora::support::HttpProxy{"127.0.0.1", 8080}));
    props.erase("http.proxyHost");
    props.erase("http.proxyPort");
    mivora::support::ProxySelector::setDefault(std::nullopt);
}

TEST_F(WsStompClientTest, sendsAndReceivesFramesSplitOrCoalesced) {
    peers::TestBackend backend;
    auto a = start(backend.url());
    ASSERT_EQ(outcome(*a), "");
    a->handler->session->subscribe("/topic/cps/s-1");
    a->handler->session->send("/messages/cps/s-1", R"({"x":"é"})");
    auto send = backend.waitFrame([](auto& f) { return f.command == "SEND"; });
    ASSERT_TRUE(send);
    EXPECT_EQ(send->headers["destination"], "/messages/cps/s-1");
    EXPECT_EQ(send->headers["content-type"], "application/json");
    // The length counts bytes, not characters: the text has nine characters, but the é takes two
    // bytes in UTF-8.
    EXPECT_EQ(send->headers["content-length"], "10");
    EXPECT_EQ(send->body, R"({"x":"é"})");
    auto sub = backend.waitFrame([](auto& f) { return f.command == "SUBSCRIBE"; });
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->headers["destination"], "/topic/cps/s-1");

    const std::string f1 = "MESSAGE\ndestination:/topic/cps/s-1\n\n{\"n\":1}\0"s;
    const std::string f2 = "MESSAGE\ndestination:/topic/admin/s-1\n\n{\"n\":2}\0"s;
    // The first message stops after 10 bytes, inside a header name. The next one brings the rest
    // of that frame, a heart-beat and a whole second frame.
    backend.sendRaw(f1.substr(0, 10));
    backend.sendRaw(f1.substr(10) + "\n" + f2);
    backend.sendRaw("RECEIPT\nreceipt-id:1\n\n\0"s);
    backend.sendError("bad", "body");
    // Four frames were sent but three are expected. The RECEIPT came before the ERROR, yet the
    // ERROR is third, so receipts are not handed to the handler.
    ASSERT_TRUE(a->handler->w.wait([&] { return a->handler->frames.size() == 3; }));
    EXPECT_EQ(a->handler->frames[0].body, "{\"n\":1}");
    EXPECT_EQ(a->handler->frames[1].header("destination"), "/topic/admin/s-1");
    EXPECT_EQ(a->handler->frames[2].command, "ERROR");
    EXPECT_TRUE(a->handler->losses.empty());
}

// One writer per connection: frames sent from several threads at once, the link's heart-beats,
// the pongs the library answers pings with and the close it sends reach the backend as whole
// frames, each once and in its sender's order, over a socket that takes every frame in parts.
TEST_F(WsStompClientTest, framesFromManyThreadsAndTheLibrarysOwnArriveWholeAndInOrder) {
    constexpr int kSenders = 4, kEach = 150, kTotal = kSenders * kEach;
    // Builds a text that depends only on sender and index, so the reader can rebuild it and
    // compare every byte. The lengths vary: sender 1 with index 2 gets 2000 + (7 + 26) = 2033
    // letters of padding.
    auto body = [](int sender, int i) {
        std::string b = R"({"sender":)" + std::to_string(sender) + R"(,"i":)" + std::to_string(i) +
                        R"(,"pad":")";
        b.append(2000 + static_cast<std::size_t>((sender * 7 + i * 13) % 2000), 'x');
        return b + R"("})";
    };
    // The exact bytes expected for a send, header order included.
    auto frame = [](int sender, const std::string& json) {
        return "SEND\ndestination:/app/" + std::to_string(sender) +
               "\ncontent-type:application/json\ncontent-length:" + std::to_string(json.size()) +
               "\n\n" + json + '\0';
    };
    struct Case {
        const char* name;
        bool rounds;       // each sender waits until the last round is read: the link is idle
        bool closeMidway;  // a message too big for the link makes it close while senders send
    };
    for (const Case c : {Case{"pings between the frames", false, false},
                         Case{"rounds that find the link idle", true, false},
                         Case{"the close between the frames", false, true}}) {
        SCOPED_TRACE(c.name);
        FramePeer peer({.receiveBuffer = 4096, .readChunk = 512});
        StompClientSettings settings;
        // The peer asks for a beat every 1 ms and the link offers the same, so heart-beats compete
        // with the senders' frames throughout.
        settings.heartbeatSend = 1ms;
        auto a = start(peer.url(), settings);
        peer.acceptStomp("0,1");
        ASSERT_EQ(outcome(*a), "");
        // Together with the peer's small receive buffer this keeps a frame of 2 to 4 KB from
        // fitting easily into the socket, so writes are split and a second writer would show.
        ASSERT_EQ(shrinkSendBuffers(peer.port(), 4096), 1u);
        auto session = a->handler->session;
        Waiter progress;
        int receivedCount = 0;  // under progress's lock
        std::vector<std::thread> senders;
        for (int t = 0; t < kSenders; ++t)
            senders.emplace_back([&, t] {
                try {
                    for (int i = 0; i < kEach; ++i) {
                        // Before its frame i a sender waits until all frames of the earlier rounds
                        // are read: for i = 3 that is 12. The link then has nothing of theirs left
                        // to write, and the four senders start it again together.
                        if (c.rounds) progress.wait([&] { return receivedCount >= i * kSenders; });
                        session->send("/app/" + std::to_string(t), body(t, i));
                    }
                } catch (const link::StompSessionClosed&) {
                    // the link has closed: the rest is never sent
                }
            });
        // Holds the index expected next from each sender. Order is checked per sender, since the
        // threads may interleave in any way.
        std::map<int, int> next;
        int received = 0, pings = 0, pongs = 0;
        bool closing = false;
        std::optional<int> closeCode;
        std::string fault;
        try {
            for (;;) {
                const auto f = peer.read();
                if (!f.fin) throw std::runtime_error("a message in more than one frame");
                if (f.opcode == FramePeer::kClose) {
                    closeCode = FramePeer::closeCode(f);
                    break;
                }
                if (f.opcode == FramePeer::kPong) {
                    // Pings are numbered from 0 and their payload comes back in the pong, so this
                    // comparison finds a pong that is lost, repeated or out of order.
                    if (f.payload != std::to_string(pongs++))
                        throw std::runtime_error("pong " + f.payload + " out of turn");
                } else if (f.opcode != FramePeer::kText) {
                    throw std::runtime_error("opcode " + std::to_string(f.opcode));
                } else if (f.payload != "\n") {  // not a heart-beat
                    const auto at = f.payload.find(R"({"sender":)");
                    if (at == std::string::npos)
                        throw std::runtime_error("not a sender's: " + f.payload.substr(0, 80));
                    // The searched text is 10 characters long, so the sender's number starts right
                    // after it.
                    const int sender = std::stoi(f.payload.substr(at + 10));
                    const int i = next[sender]++;
                    if (f.payload != frame(sender, body(sender, i)))
                        throw std::runtime_error("sender " + std::to_string(sender) + ": " +
                                                 std::to_string(i) + " altered or out of turn");
                    ++received;
                    // The senders wait on this shared copy; the local counter belongs to the
                    // reading thread alone and needs no lock.
                    progress.update([&] { receivedCount = received; });
                    if (received % 3 == 0) peer.ping(std::to_string(pings++));
                    // 40000 characters exceed the inbound limit of 32768, so the link itself has
                    // to start the close, with code 1009, while about half of the frames are still
                    // to come.
                    if (c.closeMidway && received == kTotal / 2)
                        peer.writeText(std::string(40000, 'a'));
                }
                // Closing waits for the last pong as well, otherwise a ping still on its way would
                // make the two counts differ. The flag keeps the close from being sent twice when
                // heart-beats follow.
                if (!c.closeMidway && !closing && received == kTotal && pongs == pings) {
                    peer.close(1000);
                    closing = true;
                }
            }
            if (c.closeMidway) peer.close(1009);  // the answer the link waits for
            peer.shutdownSend();                  // the server ends the TCP connection first
            // Nothing may follow the close frame, so this read is expected to throw "connection
            // closed". If it returns a frame, the next line records that as the fault.
            const auto after = peer.read();
            fault = "a frame after the close, opcode " + std::to_string(after.opcode);
        } catch (const std::exception& e) {
            // The one good ending is a closed connection after a close code was read. A fault
            // already noted is not overwritten.
            if (fault.empty() && (!closeCode || std::string(e.what()) != "connection closed"))
                fault = e.what();
        }
        // No sender waits for a reader that has given up, nor for a socket no one reads.
        progress.update([&] { receivedCount = kTotal; });
        // A sender could be held up by a peer that no longer reads; dropping the connection ends
        // the link, so the joins below can finish.
        if (!fault.empty()) peer.drop();
        for (auto& t : senders) t.join();
        EXPECT_EQ(fault, "");
        EXPECT_EQ(closeCode, c.closeMidway ? 1009 : 1000);
        if (c.closeMidway) {
            EXPECT_LE(pongs, pings) << "pings that came after the close go unanswered";
            EXPECT_GE(received, kTotal / 2);
            EXPECT_TRUE(lost(*a));
        } else {
            EXPECT_EQ(received, kTotal);
            EXPECT_EQ(pongs, pings);
        }
    }
}

// A frame's `written` tells once the frame has gone to the socket, and not before: the socket takes
// the third message whole only after the backend has read the second. Frames the link could not
// write are told when it ends; each frame is told once.
TEST_F(WsStompClientTest, aFrameIsToldWrittenOnceItIsOutOrTheLinkHasEnded) {
    FramePeer peer({.receiveBuffer = 4096});
    auto a = start(peer.url());
    peer.acceptStomp();
    ASSERT_EQ(outcome(*a), "");
    ASSERT_EQ(shrinkSendBuffers(peer.port(), 4096), 1u);
    auto session = a->handler->session;
    // 400 KB is far more than the shrunken buffers can take, so a message leaves only as fast as
    // the peer reads.
    const std::string json = R"({"pad":")" + std::string(400000, 'x') + R"("})";
    // Atomic because the callbacks read it on another thread while the test counts up.
    std::atomic<int> framesRead{0};
    std::mutex m;
    std::vector<int> toldAt(5, -1), toldTimes(5, 0);
    // Makes the callback for frame i. It notes how many messages the peer had read at that moment
    // and counts its own calls, which shows both a call that is too early and a repeated one.
    const auto tell = [&](int i) {
        return [&, i] {
            std::lock_guard l(m);
            toldAt[i] = framesRead.load();
            ++toldTimes[i];
        };
    };
    const auto framesTold = [&] {
        std::lock_guard l(m);
        return std::count_if(toldTimes.begin(), toldTimes.end(), [](int n) { return n > 0; });
    };
    std::thread([&] {
        for (int i = 0; i < 3; ++i) session->send("/messages/cps/s-1", json, tell(i));
    }).join();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(peer.readText().ends_with(json + '\0'));
        ++framesRead;
    }
    ASSERT_TRUE(testing_support::eventually([&] { return framesTold() == 3; }));
    {
        std::lock_guard l(m);
        // Frame i may be told once i messages have been read: frame 0 at any time, frame 2 not
        // before two are read.
        for (int i = 0; i < 3; ++i) EXPECT_GE(toldAt[i], i) << "frame " << i << " told early";
    }

    // Two more that the backend never reads: the link ends with them unwritten.
    session->send("/messages/cps/s-1", json, tell(3));
    session->send("/messages/cps/s-1", json, tell(4));
    peer.drop();
    ASSERT_TRUE(lost(*a));
    EXPECT_TRUE(testing_support::eventually([&] { return framesTold() == 5; }));
    // A send refused by an ended link throws and must not run its callback as well; that would
    // raise the count of frame 0 to 2 in the check below.
    EXPECT_THROW(session->send("/messages/cps/s-1", json, tell(0)), link::StompSessionClosed);
    // The callbacks write to locals of this test, so all five must have run before it returns, as
    // the wait above has made sure.
    std::lock_guard l(m);
    EXPECT_EQ(toldTimes, std::vector<int>(5, 1)) << "each frame told once";
}

// A backend reassembles nothing: each message is one frame, also past the library's write buffer.
TEST_F(WsStompClientTest, aMessageGoesOutAsOneFrameWhateverItsSize) {
    FramePeer peer;
    auto a = start(peer.url());
    peer.acceptStomp();
    ASSERT_EQ(outcome(*a), "");
    for (const std::size_t size : {1000, 84000, 300000}) {
        const std::string json = R"({"pad":")" + std::string(size, 'x') + R"("})";
        a->handler->session->send("/messages/vitale/s-1", json);
        const auto f = peer.read();
        // The payload of a single read must be the complete STOMP frame with the final flag set;
        // continuation frames would fail here.
        EXPECT_TRUE(f.fin) << size;
        EXPECT_EQ(f.opcode, FramePeer::kText) << size;
        EXPECT_TRUE(f.payload.starts_with("SEND\ndestination:/messages/vitale/s-1\n")) << size;
        EXPECT_TRUE(f.payload.ends_with("\n\n" + json + '\0')) << size;
    }
}

// Pressure, not loss: while more than the high-water mark waits to be written, the link reads no
// more commands; once the backend has taken the replies down to the low-water mark it reads again.
TEST_F(WsStompClientTest, repliesWaitingHoldTheReadingUntilTheBackendTakesThem) {
    FramePeer peer({.receiveBuffer = 4096});
    StompClientSettings settings;
    // Ten replies of about 20 KB make some 200 KB, well above the high mark of 64 KB.
    settings.pendingWriteHigh = 64 * 1024;
    settings.pendingWriteLow = 32 * 1024;
    auto a = start(peer.url(), settings);
    peer.acceptStomp();
    ASSERT_EQ(outcome(*a), "");
    ASSERT_EQ(shrinkSendBuffers(peer.port(), 4096), 1u);
    auto& h = *a->handler;
    const std::string reply = R"({"pad":")" + std::string(20000, 'r') + R"("})";
    for (int i = 0; i < 10; ++i) h.session->send("/messages/cps/s-1", reply);
    // Queued by the I/O thread before this runs there: the reading is held from now on.
    std::promise<void> queued;
    boost::asio::post(io.context(), [&] { queued.set_value(); });
    queued.get_future().wait();
    // The read already under way takes the first; the second waits.
    peer.sendMessage("/topic/cps/s-1", "one");
    peer.sendMessage("/topic/cps/s-1", "two");
    // After five replies about 100 KB still wait. Less the few KB in the socket buffers that is
    // above the low mark of 32 KB, so "two" must remain unread.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer.readText().ends_with(reply + '\0'));
    {
        std::lock_guard l(h.w.mutex);
        for (const auto& f : h.frames) EXPECT_NE(f.body, "two") << "read while replies wait";
    }
    // Taking the rest brings the backlog below the low mark, which must start the reading again
    // without any further event.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer.readText().ends_with(reply + '\0'));
    ASSERT_TRUE(h.w.wait([&] { return h.frames.size() == 2; })) << "read again once taken";
    EXPECT_EQ(h.frames[1].body, "two");
    EXPECT_TRUE(h.losses.empty());
}

// Only a backend that takes no byte for the stall limit is cut; one that takes a little at a time
// gets everything, however long the whole takes.
TEST_F(WsStompClientTest, onlyABackendThatTakesNothingForTheStallLimitIsCut) {
    const std::string reply = R"({"pad":")" + std::string(20000, 'r') + R"("})";
    constexpr int kReplies = 5;
    // The same replies go to a peer that does not read at all and to one that reads slowly.
    for (const bool reads : {false, true}) {
        SCOPED_TRACE(reads ? "4 KB every 50 ms" : "nothing");
        // Paced: 100 KB at 4 KB every 50 ms take more than a second, each step far less.
        FramePeer peer({.receiveBuffer = 4096, .readChunk = 4096, .readPause = 50ms});
        StompClientSettings settings;
        // The limit measures time without progress, not the time of the whole write. At 4 KB per
        // 50 ms, 100 KB take about 25 steps or 1.25 s, longer than the limit in total, though no
        // step comes near it.
        settings.writeStallLimit = 1s;
        auto a = start(peer.url(), settings);
        peer.acceptStomp();
        ASSERT_EQ(outcome(*a), "");
        ASSERT_EQ(shrinkSendBuffers(peer.port(), 4096), 1u);
        const auto sent = std::chrono::steady_clock::now();
        for (int i = 0; i < kReplies; ++i) a->handler->session->send("/messages/cps/s-1", reply);
        // Without a read the five replies cannot fit into the shrunken buffers, so the writes stop
        // and the limit runs out.
        if (!reads) {
            ASSERT_TRUE(lost(*a));
            EXPECT_GE(std::chrono::steady_clock::now() - sent, 1s);
            std::lock_guard l(a->handler->w.mutex);
            EXPECT_EQ(a->handler->losses,
                      std::vector<std::string>{"The backend took nothing of the link's writes in "
                                               "1000 ms: it is not reading"});
            continue;
        }
        for (int i = 0; i < kReplies; ++i) ASSERT_TRUE(peer.readText().ends_with(reply + '\0'));
        EXPECT_GT(std::chrono::steady_clock::now() - sent, 1s) << "longer than the limit in all";
        std::lock_guard l(a->handler->w.mutex);
        EXPECT_TRUE(a->handler->losses.empty());
    }
}

// Frames the handler has not taken up hold the reading at the bound (the next message is read,
// not handed on); a take from another thread, as the command worker's, lets it go on.
TEST_F(WsStompClientTest, framesNotTakenUpHoldTheReadingUntilTheHandlerTakesThem) {
    // Keeps the frames without calling frameTaken, so they count as waiting until the test takes
    // them.
    struct Handler : RecordingHandler {
        void handleFrame(const std::shared_ptr<link::StompSession>&,
                         link::StompFrame frame) override {
            w.update([&] { frames.push_back(std::move(frame)); });
        }
    };
    FramePeer peer;
    StompClientSettings settings;
    // The fast heart-beats serve as a clock here: they go on while reading is held, so the test
    // can wait for the link to pass some time without sleeping.
    settings.heartbeatSend = 20ms;
    settings.maxWaitingFrames = 2;
    auto a = start(peer.url(), settings, std::nullopt, {{"agentSessionId", "s-1"}},
                   std::make_shared<Handler>());
    peer.acceptStomp("0,20");
    ASSERT_EQ(outcome(*a), "");
    auto frame = [](std::string_view body) {
        return "MESSAGE\ndestination:/topic/cps/s-1\n\n" + std::string(body) + '\0';
    };
    // Two frames in one message reach the bound of 2 at once. The third and fourth come in
    // messages of their own, so they can be held back separately.
    peer.writeText(frame("1") + frame("2"));
    peer.writeText(frame("3"));
    peer.writeText(frame("4"));
    auto& h = *a->handler;
    // Lets three heart-beats go by, then joins the bodies handed over so far. The lock is needed
    // because the I/O thread appends to the same list.
    const auto handed = [&] {
        // A read would take them at once; the link's third heart-beat from now comes later.
        for (int beats = 0; beats < 3;) beats += peer.read().payload == "\n";
        std::lock_guard l(h.w.mutex);
        std::string bodies;
        for (const auto& f : h.frames) bodies += f.body;
        return bodies;
    };
    EXPECT_EQ(handed(), "12") << "held at the bound";
    // One take leaves a single frame waiting, so "3" fits and the bound is reached again; "4" has
    // to wait for the next takes.
    std::thread([&] { h.session->frameTaken(); }).join();
    EXPECT_EQ(handed(), "123") << "one taken, one more handed on";
    std::thread([&] {
        h.session->frameTaken();
        h.session->frameTaken();
    }).join();
    EXPECT_EQ(handed(), "1234");
    EXPECT_TRUE(h.losses.empty());
}

// A backend that ends the link while replies wait to be written is seen at once, not at the
// stall limit: by its FIN, the commands it sent before still unread, or by its close frame.
TEST_F(WsStompClientTest, aBackendThatEndsTheLinkWhileRepliesWaitIsSeenAtOnce) {
    const std::string reply = R"({"pad":")" + std::string(20000, 'r') + R"("})";
    for (const bool closeFrame : {false, true}) {
        SCOPED_TRACE(closeFrame ? "close frame" : "FIN");
        FramePeer peer({.receiveBuffer = 4096});
        StompClientSettings settings;  // the stall limit of 60 s
        // Ten replies of 20 KB go over this mark, so ordinary reading is held when the backend
        // ends the link. Noticing the end must not depend on that reading.
        settings.pendingWriteHigh = 64 * 1024;
        settings.pendingWriteLow = 32 * 1024;
        auto a = start(peer.url(), settings);
        peer.acceptStomp();
        ASSERT_EQ(outcome(*a), "");
        ASSERT_EQ(shrinkSendBuffers(peer.port(), 4096), 1u);
        for (int i = 0; i < 10; ++i) a->handler->session->send("/messages/cps/s-1", reply);
        // Queued by the I/O thread before this runs there: the reading is held from now on.
        std::promise<void> queued;
        boost::asio::post(io.context(), [&] { queued.set_value(); });
        queued.get_future().wait();
        const auto ended = std::chrono::steady_clock::now();
        if (closeFrame) {
            peer.close(1000);
        } else {
            // These messages stand before the FIN in the stream, so the link must notice the end
            // without handing them all on.
            for (int i = 0; i < 3; ++i) peer.sendMessage("/topic/cps/s-1", "unread");
            peer.shutdownSend();
        }
        ASSERT_TRUE(lost(*a)) << "told within seconds";
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - ended);
        std::printf("%s seen in %lld ms\n", closeFrame ? "close frame" : "FIN",
                    static_cast<long long>(took.count()));
        std::lock_guard l(a->handler->w.mutex);
        // The writes that fail along with the ended connection must not be reported as further
        // losses.
        EXPECT_EQ(a->handler->losses.size(), 1u);
        EXPECT_LE(a->handler->frames.size(), 1u) << "no command read past the one read ahead";
    }
}

TEST_F(WsStompClientTest, heartbeatsFollowTheNegotiatedPeriods) {
    // The backend's first number says what it sends, here nothing, and the second what it wants to
    // receive. With 100 ms on the link's side the period is the larger of 100 and 50.
    peers::TestBackend backend({.heartbeat = "0,50"});
    StompClientSettings s;
    s.heartbeatSend = 100ms;  // the larger of ours and the backend's wins
    const auto started = std::chrono::steady_clock::now();
    auto a = start(backend.url(), s);
    ASSERT_EQ(outcome(*a), "");
    // Timers never fire early: six beats, the first one perhaps at once, take at least five
    // periods of 100 ms; at the backend's 50 ms they would come in half that.
    ASSERT_TRUE(testing_support::eventually([&] { return backend.heartbeats() >= 6; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_TRUE(a->handler->losses.empty());  // the backend offered none: no silence check
}

TEST(HeartbeatNegotiation, takesTheLargerPeriodAndBoundsWhatTheBackendSends) {
    using std::chrono::milliseconds;
    const StompClientSettings ours;  // 30000,30000
    constexpr milliseconds day = std::chrono::hours(24);
    struct Case {
        std::optional<std::string_view> header;
        milliseconds sendEvery, silenceLimit;
    };
    // Sending follows the second number and silence the first: "40000,50000" gives a beat every
    // 50000 ms and a limit of 3 × 40000 = 120000 ms. A period is capped at one day, also when its
    // digits exceed 64 bits. A missing or malformed header turns both off, as zero does.
    const std::vector<Case> cases = {
        {std::nullopt, 0ms, 0ms},
        {"0,0", 0ms, 0ms},
        {"10000,10000", 30000ms, 90000ms},  // the 30 s floor holds
        {"40000,50000", 50000ms, 120000ms},
        {"86400001,86400000", day, 3 * day},
        {"9223372036854775807,9223372036854775807", day, 3 * day},
        {"18446744073709551616,99999999999999999999999", day, 3 * day},
        {"-5,abc", 0ms, 0ms},
        {"5", 0ms, 0ms},
    };
    for (const auto& c : cases) {
        auto plan = link::negotiateHeartbeat(ours, c.header);
        EXPECT_EQ(plan.sendEvery, c.sendEvery) << c.header.value_or("none");
        EXPECT_EQ(plan.silenceLimit, c.silenceLimit) << c.header.value_or("none");
    }
}

TEST_F(WsStompClientTest, heartbeatPeriodsBeyondAnyTimerKeepTheLinkQuietAndAlive) {
    // The first value is the largest signed 64-bit number. The second fits easily as milliseconds,
    // but in nanoseconds it is 9.3 × 10^18, just over what 64 signed bits hold, so a timer set
    // from it unchecked could fire at once.
    for (const char* hb :
         {"9223372036854775807,9223372036854775807", "9300000000000,9300000000000"}) {
        peers::TestBackend backend({.heartbeat = hb});
        auto a = start(backend.url());
        ASSERT_EQ(outcome(*a), "") << hb;
        backend.sendRaw("MESSAGE\ndestination:/topic/cps/s-1\n\n{}\0"s);
        ASSERT_TRUE(a->handler->w.wait([&] { return a->handler->frames.size() == 1; })) << hb;
        a->handler->session->send("/messages/cps/s-1", "{}");
        ASSERT_TRUE(backend.waitFrame([](auto& f) { return f.command == "SEND"; })) << hb;
        // A wrapped period would show up here as a flood of beats, or below as an immediate loss.
        EXPECT_EQ(backend.heartbeats(), 0u) << hb;
        EXPECT_TRUE(a->handler->losses.empty()) << hb;
    }
}

TEST_F(WsStompClientTest, silenceBeyondThreeTimesTheLargerPeriodIsALostConnection) {
    // The link sends every 40 ms, the larger of 40 and 40. Its silence limit comes from the other
    // pair, 60 and 40, and is 180 ms.
    peers::TestBackend backend({.heartbeat = "40,40"});
    StompClientSettings s;
    s.heartbeatReceive = 60ms;  // limit 3 × 60 ms
    s.heartbeatSend = 40ms;
    auto a = start(backend.url(), s);
    ASSERT_EQ(outcome(*a), "");
    // Six of the link's beats take five periods at least: past the limit, a loss would come first.
    ASSERT_TRUE(testing_support::eventually([&] { return backend.heartbeats() >= 6; }));
    EXPECT_TRUE(a->handler->losses.empty()) << "heart-beats arrive: still connected";
    auto silentAt = std::chrono::steady_clock::now();
    backend.setSilent(true);
    ASSERT_TRUE(lost(*a));
    // The limit runs from the last beat received, which may be up to one 40 ms period older than
    // this moment. That leaves about 140 ms, and the bound keeps a little margin.
    EXPECT_GE(std::chrono::steady_clock::now() - silentAt, 130ms);
    // Once the loss has been told, the session must already refuse work: isConnected is false and
    // a send throws instead of being dropped silently.
    EXPECT_FALSE(a->handler->session->isConnected());
    EXPECT_THROW(a->handler->session->send("/x", "{}"), link::StompSessionClosed);
}

TEST_F(WsStompClientTest, inboundMessagesAreLimitedTo32768) {
    struct Case {
        const char* name;
        std::string payload;
        bool binary;
        bool accepted;
    };
    std::string head = "MESSAGE\ndestination:/topic/cps/s-1\n\n";
    // Pads a frame to exactly the given total, counting the head and the closing NUL.
    auto sized = [&](std::size_t total, char fill) {
        return head + std::string(total - head.size() - 1, fill) + std::string(1, '\0');
    };
    std::string accents = head;  // 2-byte characters: the limit counts characters, not bytes
    while (accents.size() + 2 < 32768 + 16000) accents += "é";
    accents += std::string(1, '\0');
    const std::vector<Case> cases = {
        {"text at the limit", sized(32768, 'a'), false, true},
        {"text one over", sized(32769, 'a'), false, false},
        {"multi-byte text under the limit in characters", accents, false, true},
        {"binary one over", sized(32769, 'a'), true, false},
        {"text far over", sized(200000, 'a'), false, false},
    };
    for (const auto& c : cases) {
        peers::TestBackend backend;
        auto a = start(backend.url());
        ASSERT_EQ(outcome(*a), "") << c.name;
        backend.sendRaw(c.payload, c.binary);
        if (c.accepted) {
            EXPECT_TRUE(a->handler->w.wait([&] { return a->handler->frames.size() == 1; }))
                << c.name;
            EXPECT_TRUE(a->handler->losses.empty()) << c.name;
        } else {
            EXPECT_TRUE(lost(*a)) << c.name;
            ASSERT_TRUE(backend.waitClosed(1)) << c.name;
            // 1009 is the WebSocket close code for a message that is too big. The frame list must
            // stay empty, so no part of the message is handed on.
            EXPECT_EQ(backend.closeCode(1), 1009) << c.name;
            EXPECT_TRUE(a->handler->frames.empty()) << c.name;
        }
    }
}

TEST_F(WsStompClientTest, faultsOfTheBackend) {
    // No close code is given where the backend drops the connection, since no close handshake
    // takes place then; the protocol errors expect 1002.
    struct Case {
        const char* name;
        std::function<void(peers::TestBackend&)> fault;
        std::optional<int> closeCode;
        std::string warning;  // the logged cause of a protocol error
    };
    const std::vector<Case> cases = {
        {"abrupt close", [](auto& b) { b.closeAbruptly(); }, std::nullopt, ""},
        {"malformed frame", [](auto& b) { b.sendRaw("MESSAGE\nbroken header\n\n\0"s); }, 1002,
         "invalid header line"},
        {"frame of unknown length body",
         [](auto& b) { b.sendRaw("MESSAGE\ncontent-length:2\n\nabc\0"s); }, 1002,
         "frame body longer than its content-length"},
        {"content-length of 2^31",
         [](auto& b) { b.sendRaw("MESSAGE\ncontent-length:2147483648\n\nabc"s); }, 1002,
         "content-length 2147483648 beyond the frame limit of 65536 bytes"},
        {"frame that never ends",
         [](auto& b) {
             b.sendRaw("MESSAGE\ndestination:/topic/cps/s-1\n\n");
             // Each message stays under the message limit of 32768, so it is the frame limit that
             // stops them: two give 60036 bytes with the head, and the third goes past 65536.
             for (int i = 0; i < 4; ++i) b.sendRaw(std::string(30000, 'a'));
         },
         1002, "frame longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        // Declared before the link starts, so the warning cannot be logged ahead of the capture.
        testing_support::LogCapture captured;
        peers::TestBackend backend;
        auto a = start(backend.url());
        ASSERT_EQ(outcome(*a), "") << c.name;
        c.fault(backend);
        EXPECT_TRUE(lost(*a)) << c.name;
        ASSERT_TRUE(backend.waitClosed(1)) << c.name;
        if (c.closeCode) {
            EXPECT_EQ(backend.closeCode(1), c.closeCode) << c.name;
        }
        // The close that follows a protocol error must not be told as a second loss.
        EXPECT_EQ(a->handler->losses.size(), 1u) << c.name;
        if (!c.warning.empty()) {
            EXPECT_TRUE(captured.contains(
                "warning Invalid STOMP frame from the backend, closing the link: " + c.warning))
                << c.name << ": " << captured.text();
        }
    }
}

TEST_F(WsStompClientTest, failedAttemptsReportTheirOutcomeOnly) {
    struct Case {
        const char* name;
        peers::TestBackendOptions options;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"handshake refused", {.rejectHandshake = 401}, "declined"},
        {"ERROR instead of CONNECTED",
         {.answerConnect = false},
         "STOMP ERROR frame: Access\\nrefused\\x1b[2J"},
    };
    for (const auto& c : cases) {
        peers::TestBackend backend(c.options);
        StompClientSettings s;
        s.setupTimeout = 500ms;
        auto a = start(backend.url(), s);
        // With this option the backend leaves CONNECT unanswered, so the test itself sends the
        // ERROR, and does so before the setup timeout of 500 ms.
        if (!c.options.answerConnect) {
            ASSERT_TRUE(backend.waitFrame([](auto& f) { return f.command == "CONNECT"; }));
            backend.sendError("Access\\nrefused\x1b[2J", "");  // a forged line, a terminal escape
        }
        auto r = outcome(*a);
        EXPECT_NE(r, "") << c.name;
        // The backend's text appears in the outcome with its control characters spelled out as \n
        // and \x1b, so it can neither start a new log line nor steer a terminal.
        EXPECT_NE(r.find(c.error), std::string::npos) << c.name << ": " << r;
        // A link that was never established cannot be lost: the failure goes to the connect
        // callback alone, and the handler gets neither a loss nor a session.
        EXPECT_TRUE(a->handler->losses.empty()) << c.name;
        EXPECT_FALSE(a->handler->session) << c.name;
    }
    auto port = freePort();
    auto refused = start("ws://127.0.0.1:" + std::to_string(port));
    EXPECT_NE(outcome(*refused), "");
    // URLs that cannot be used are thrown to the caller at once, unlike the refused connection
    // above, which is reported through the outcome.
    EXPECT_THROW(start("null"), std::invalid_argument);
    EXPECT_THROW(start("http://localhost:1"), std::invalid_argument);
}

TEST_F(WsStompClientTest, wssVerifiesTheCertificateAndTheHostName) {
    TestCa ca;
    ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);  // stands for the system trust store
    struct Case {
        const char* name;
        std::string cert, key;
        std::string host;
        bool passes;
    };
    // The last case uses a trusted certificate, yet the host in the URL is an address that it does
    // not cover. A valid chain alone must not be enough.
    const std::vector<Case> cases = {
        {"trusted", ca.certFile, ca.keyFile, "localhost", true},
        {"untrusted issuer", ca.strangerCertFile, ca.strangerKeyFile, "localhost", false},
        {"wrong host name", ca.certFile, ca.keyFile, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        peers::TestBackend backend({.certFile = c.cert, .keyFile = c.key});
        auto a = start("wss://" + c.host + ":" + std::to_string(backend.port()));
        auto r = outcome(*a);
        EXPECT_EQ(r.empty(), c.passes) << c.name << ": " << r;
        // The backend must not see a connection when verification fails, so nothing of the
        // WebSocket handshake or its headers may be sent before the check has passed.
        EXPECT_EQ(backend.connections() > 0 && backend.waitConnections(1, 100ms), c.passes)
            << c.name;
    }
    ::unsetenv("SSL_CERT_FILE");
}

TEST_F(WsStompClientTest, proxyTunnelCarriesWsAndWss) {
    TestCa ca;
    ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
    Tinyproxy proxy;
    peers::TestBackend plain;
    peers::TestBackend secure({.certFile = ca.certFile, .keyFile = ca.keyFile});
    mivora::support::HttpProxy p{"127.0.0.1", proxy.port()};
    auto a = start(plain.url(), {}, p);
    EXPECT_EQ(outcome(*a), "");
    auto b = start(secure.url(), {}, p);
    EXPECT_EQ(outcome(*b), "");
    // Two CONNECT requests mean that plain ws goes through a tunnel too, just as wss does.
    EXPECT_EQ(proxy.connectCount(), 2u);
    ::unsetenv("SSL_CERT_FILE");

    EXPECT_EQ(noDelayOfSockets(proxy.port(), true), (std::vector<bool>{true, true}))
        << "the tunnel's socket sends without delay too";

    // This proxy demands credentials and the attempt gives none, so the outcome has to name its
    // status 407.
    Tinyproxy guarded("user");
    auto refused = start(plain.url(), {}, mivora::support::HttpProxy{"127.0.0.1", guarded.port()});
    EXPECT_NE(outcome(*refused).find("407"), std::string::npos);

    // The HTTPS client asks for its tunnel the same way.
    mivora::support::ProxySelector::setDefault(
        mivora::support::HttpProxy{"127.0.0.1", guarded.port()});
    // The target port does not matter, because the proxy refuses before it contacts any target.
    // The default proxy holds for the whole process and is cleared before the result is checked.
    std::string refusal;
    try {
        (void)mivora::support::httpsGet("https://127.0.0.1:1/", {});
    } catch (const mivora::support::HttpsError& e) {
        refusal = e.what();
    }
    mivora::support::ProxySelector::setDefault(std::nullopt);
    EXPECT_EQ(refusal, "The HTTP proxy refused the tunnel: 407");
}

}  // namespace
