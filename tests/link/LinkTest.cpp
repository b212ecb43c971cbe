/*
 * Runs the agent's client against a test backend that speaks STOMP over WebSocket. A command goes
 * from the backend through the link to a worker thread, which calls a recorded facade, and the
 * answer comes back as a SEND frame. The tests judge the outcome by the frames received, the
 * facade calls, the delays recorded by the fixture's clock and the captured log. Reading and
 * commands run on different threads, so a test first waits for a frame, call or log line, then
 * compares. The backend is declared before the agent and so outlives it.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <future>

#include "agent/TestSupport.hpp"
#include "agent/stomp/client/rest/MvrAgentController.hpp"
#include "common/EventWaiter.hpp"
#include "link/AgentFixture.hpp"
#include "support/Log.hpp"
#include "support/SystemProperties.hpp"

using namespace linktest;
using testing_support::eventually;
namespace json = boost::json;
using Settings = AgentFixture::Configuration::Settings;

namespace {

// Copied into a map so that a test can look a header up by name; a repeated name leaves a single
// entry.
std::map<std::string, std::string> headersOf(const peers::TestBackend& b, std::size_t n = 0) {
    auto h = b.handshakeHeaders(n);
    return {h.begin(), h.end()};
}

// The command is tested first because at() throws on a missing header, and frames such as CONNECT
// need not carry a destination.
bool isSend(const peers::PeerFrame& f, const std::string& dest) {
    return f.command == "SEND" && f.headers.at("destination") == dest;
}

/// Blocks facade calls named `name` until released.
struct Gate {
    // Guards `open`. `entered` is atomic instead, since waitEntered reads it without taking the
    // mutex.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> entered{0};
    // The hook runs on the thread that makes the facade call, so holding it there holds the
    // command worker. CallLog records a call before running the hook: a held call already shows in
    // calls().
    void install(CallLog& log, const std::string& name) {
        log.setHook([this, name](const std::string& call) {
            if (call != name) return;
            // Counted before the wait, so waitEntered returns while the call is still held.
            ++entered;
            std::unique_lock l(m);
            // The predicate covers spurious wake-ups, and lets a call that comes after release()
            // pass at once, as `open` is not set back.
            cv.wait(l, [&] { return open; });
        });
    }
    void release() {
        {
            // Set under the mutex: otherwise the change could fall between a waiter's check of
            // `open` and its sleep, and the notification would be lost.
            std::lock_guard l(m);
            open = true;
        }
        cv.notify_all();
    }
    bool waitEntered(int n) {
        return testing_support::eventually([&] { return entered >= n; }, std::chrono::seconds(5));
    }
};

// Returns the raw answer, status line and headers included, so callers search it or compare its
// end. The calls are synchronous, so the io_context needs no run(). "Connection: close" makes the
// server end the stream, which is what ends the reading loop.
std::string httpGet(std::uint16_t port, const std::string& target) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(req));
    std::string out;
    boost::system::error_code ec;
    char buf[1024];
    for (;;) {
        auto n = s.read_some(boost::asio::buffer(buf), ec);
        // Appended before the error is looked at; at the end of the stream n is 0 and nothing is
        // added.
        out.append(buf, n);
        if (ec) break;
    }
    return out;
}

TEST(Link, handshakeHeadersForEachCredential) {
    struct Case {
        const char* name;
        Settings settings;
        std::optional<std::string> authorization;
    };
    using Text = std::optional<std::string>;
    auto with = [](Text user, Text password, Text basic) {
        Settings s;
        s.user = std::move(user);
        s.password = std::move(password);
        s.basic = std::move(basic);
        return s;
    };
    // A user with a password gives the Base64 of "user:password", here "jean:s3cret". Without a
    // password the `basic` setting is used as it stands: "Basic " is put before it
    // unconditionally, so a value that already has the prefix ends up with two.
    const std::vector<Case> cases = {
        {"user and password", with("jean", "s3cret", {}), "Basic amVhbjpzM2NyZXQ="},
        {"basic alone", with({}, {}, "dTpw"), "Basic dTpw"},
        {"user without password uses basic", with("jean", {}, "dTpw"), "Basic dTpw"},
        {"none", with({}, {}, {}), std::nullopt},
        {"basic already prefixed", with({}, {}, "Basic dTpw"), "Basic Basic dTpw"},
    };
    for (const auto& c : cases) {
        // The credentials travel in the WebSocket handshake, so each case needs a connection of
        // its own.
        peers::TestBackend backend;
        AgentFixture agent(backend, c.settings);
        auto h = headersOf(backend);
        EXPECT_EQ(h["agentSessionId"], kSessionId) << c.name;
        if (c.authorization) {
            EXPECT_EQ(h["Authorization"], *c.authorization) << c.name;
        } else {
            // count() tells a missing header from an empty one; operator[] would insert an empty
            // value and hide the difference.
            EXPECT_FALSE(h.count("Authorization")) << c.name;
        }
    }
}

TEST(Link, subscribesAndAnnouncesOnEverySessionWithTheSameId) {
    peers::TestBackend backend;
    AgentFixture agent(backend);
    const std::string id = kSessionId;
    auto announce = backend.waitFrame([](auto& f) { return isSend(f, "/messages/openSession"); });
    ASSERT_TRUE(announce);
    auto body = json::parse(announce->body).as_object();
    EXPECT_EQ(body.size(), 11u);
    EXPECT_EQ(body["agentSessionId"], json::value(id));
    EXPECT_TRUE(body["pin"].is_null());
    std::vector<std::string> subs;
    // These frames are read once the announcement has arrived, so the subscriptions must have been
    // sent before it. The vector comparison also fixes their order: cps, vitale, admin.
    for (const auto& f : backend.frames())
        if (f.command == "SUBSCRIBE") subs.push_back(f.headers.at("destination"));
    EXPECT_EQ(subs, (std::vector<std::string>{"/topic/cps/" + id, "/topic/vitale/" + id,
                                              "/topic/admin/" + id}));
    EXPECT_TRUE(agent.client->getSessionHandler()->isConnected());

    backend.closeAbruptly();
    ASSERT_TRUE(backend.waitConnections(2));
    // Closed by the command worker, which nothing holds here.
    ASSERT_TRUE(eventually([&] { return agent.calls.calls().size() >= 2; }));
    EXPECT_EQ(agent.calls.calls(), (std::vector<std::string>{"cps.close()", "vitale.close()"}));
    // One lost connection and one successful retry leave a single delay of 1000 ms.
    EXPECT_EQ(agent.clock.recorded(), (std::vector<std::chrono::milliseconds>{1000ms}));
    EXPECT_EQ(headersOf(backend, 2)["agentSessionId"], id);
    ASSERT_TRUE(
        backend.waitFrame([](auto& f) { return isSend(f, "/messages/openSession"); }, 10s, 2));
    std::size_t subsOn2 = 0;
    // frames() covers both connections, hence the filter. Each match adds 1: without it the three
    // subscriptions of the first session would make the sum 6.
    for (const auto& f : backend.frames()) subsOn2 += f.command == "SUBSCRIBE" && f.connection == 2;
    EXPECT_EQ(subsOn2, 3u);
    EXPECT_EQ(agent.id(), id);
    // A full round trip shows that the new subscriptions work and that the answer leaves on the
    // new connection.
    auto r = agent.ask("cps", R"({"command":"CPS_IS_AVAILABLE"})", "/messages/cps/" + id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->connection, 2u);

    // After a success the delay starts again at 1 s.
    backend.closeAbruptly();
    ASSERT_TRUE(backend.waitConnections(3));
    EXPECT_EQ(agent.clock.recorded(), (std::vector<std::chrono::milliseconds>{1000ms, 1000ms}));
}

TEST(Link, aFailingCpsCloseLeavesVitaleOpenAndStillReconnects) {
    testing_support::LogCapture log;  // its sink joins the logger before the link's threads log
    peers::TestBackend backend;
    AgentFixture agent(backend);
    // The exception leaves the closing step after "cps.close()" has been recorded, so
    // "vitale.close()" is not reached. It must end in a log line, without stopping the
    // reconnection.
    agent.calls.setHook([](const std::string& c) {
        if (c == "cps.close()") throw std::runtime_error("card busy");
    });
    backend.closeAbruptly();
    ASSERT_TRUE(backend.waitConnections(2));
    // The worker does the closing independently of the reconnection, so a second connection does
    // not yet prove that the close was tried. This log line does, and makes the comparison of
    // calls below stable.
    ASSERT_TRUE(log.waitFor("not able to close session :card busy"));
    EXPECT_EQ(agent.calls.calls(), (std::vector<std::string>{"cps.close()"}));
}

TEST(Link, commandsRunOneAtATimeWhileTheLinkKeepsReading) {
    peers::TestBackend backend({.heartbeat = "50,50"});
    link::StompClientSettings fast;
    fast.heartbeatSend = 50ms;
    fast.heartbeatReceive = 50ms;
    AgentFixture agent(backend, {}, true, fast);
    // The endpoint runs on the agent's own io_context, so an HTTP answer while a command is held
    // also shows that this context is not blocked. Port 0 lets the system choose a free port, read
    // back with port().
    mivora::agent::stomp::client::rest::MvrAgentController endpoint(
        agent.io.context(), 0, [&] { return agent.client->getSessionId(); });
    endpoint.start();
    Gate gate;
    gate.install(agent.calls, "readVitale(false)");
    const std::string id = agent.id();
    // The two commands come on different topics but share one queue, so the second must wait for
    // the first.
    backend.sendMessage("/topic/vitale/" + id, R"({"command":"VITALE_READ"})");
    backend.sendMessage("/topic/cps/" + id, R"({"command":"CPS_IS_LOGGED"})");
    ASSERT_TRUE(gate.waitEntered(1));
    // Five more of the agent's beats take four periods at least, past the silence limit of
    // 150 ms: a link that stopped reading would be lost first.
    const auto beats = backend.heartbeats();
    ASSERT_TRUE(eventually([&] { return backend.heartbeats() >= beats + 5; }))
        << "the agent keeps sending heart-beats";
    EXPECT_EQ(agent.calls.calls(), (std::vector<std::string>{"readVitale(false)"}));
    EXPECT_TRUE(agent.client->getSessionHandler()->isConnected()) << "and keeps reading them";
    EXPECT_EQ(backend.connections(), 1u);
    auto http = httpGet(endpoint.port(), "/mvr-agent/sessionId");
    EXPECT_NE(http.find("200 OK"), std::string::npos);
    EXPECT_TRUE(http.ends_with("\r\n\r\n" + id)) << http;
    gate.release();
    // The later answer is waited for first, which is harmless: waitFrame also finds frames already
    // received. The positions compared below settle the order of sending, not these waits.
    auto second = backend.waitFrame([&](auto& f) { return isSend(f, "/messages/cps/" + id); });
    auto first = backend.waitFrame([&](auto& f) { return isSend(f, "/messages/vitale/" + id); });
    ASSERT_TRUE(first && second);
    EXPECT_EQ(agent.calls.calls(), (std::vector<std::string>{"readVitale(false)", "isLogged()"}));
    auto frames = backend.frames();
    // Gives the index of the first SEND to that destination, or frames.size() if there is none.
    auto pos = [&](const std::string& d) {
        return std::find_if(frames.begin(), frames.end(), [&](auto& f) { return isSend(f, d); }) -
               frames.begin();
    };
    EXPECT_LT(pos("/messages/vitale/" + id), pos("/messages/cps/" + id));
}

// The orderly end waits for the answer of the command that runs, within its bound: an answer
// counts once it has been written out, a command without one at once.
TEST(Link, theAnswersAreAwaitedUntilTheRunningCommandsAnswerIsWritten) {
    peers::TestBackend backend;
    AgentFixture agent(backend);
    const auto& handler = agent.client->getSessionHandler();
    const std::string id = agent.id();
    EXPECT_TRUE(handler->awaitAnswers(0ms)) << "nothing was asked";
    Gate gate;
    gate.install(agent.calls, "readInfo(false)");
    backend.sendMessage("/topic/cps/" + id, R"({"command":"CPS_READ"})");
    ASSERT_TRUE(gate.waitEntered(1));
    // The short bound expires while the gate holds the command, so the result is false. The same
    // call with 10 s returns true after the release.
    EXPECT_FALSE(handler->awaitAnswers(20ms)) << "the command runs: its answer is not out";
    gate.release();
    EXPECT_TRUE(handler->awaitAnswers(10s));
    EXPECT_TRUE(backend.waitFrame([&](auto& f) { return isSend(f, "/messages/cps/" + id); }));
    // No destination: no answer, counted at once.
    backend.sendMessage("/nowhere/" + id, R"({"command":"CPS_IS_LOGGED"})");
    // With no reply frame to wait for, the recorded call is the sign that the command ran:
    // readInfo(false) is the first, isLogged() the second.
    ASSERT_TRUE(eventually([&] { return agent.calls.calls().size() == 2; }));
    EXPECT_TRUE(handler->awaitAnswers(10s));
}

TEST(Link, aLostConnectionDropsItsWaitingCommandsAndTheRunningOnesReply) {
    peers::TestBackend backend;
    AgentFixture agent(backend);
    testing_support::LogCapture log;
    Gate gate;
    gate.install(agent.calls, "readInfo(false)");
    const std::string id = agent.id();
    backend.sendMessage("/topic/cps/" + id, R"({"command":"CPS_READ"})");
    ASSERT_TRUE(gate.waitEntered(1));
    for (int i = 0; i < 5; ++i)
        backend.sendMessage("/topic/cps/" + id, R"({"command":"CPS_IS_LOGGED"})");
    // The running command is not counted as queued: six were sent, one is held in the gate and
    // five wait. Waiting for all five makes the number in the dropped-commands log line certain.
    ASSERT_TRUE(
        eventually([&] { return agent.client->getSessionHandler()->queuedCommands() == 5; }));
    backend.closeAbruptly();
    ASSERT_TRUE(
        backend.waitFrame([](auto& f) { return isSend(f, "/messages/openSession"); }, 10s, 2))
        << "the clean-up and the reconnection do not wait for the command";
    // Released only after the second session has announced itself, so the old command's reply is
    // ready when its own connection is gone.
    gate.release();
    // Commands run in order: once this one is answered, the old one has ended.
    auto later = agent.ask("cps", R"({"command":"CPS_IS_AVAILABLE"})", "/messages/cps/" + id);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->connection, 2u);
    std::size_t replies = 0;
    for (const auto& f : backend.frames()) replies += isSend(f, "/messages/cps/" + id);
    EXPECT_EQ(replies, 1u) << "no reply goes to a connection its command did not come on";
    // No "isLogged()" appears, as the five waiting commands were dropped. The two closes come
    // after "readInfo(false)" because they run on the same worker, which was still busy with it.
    EXPECT_EQ(agent.calls.calls(), (std::vector<std::string>{"readInfo(false)", "cps.close()",
                                                             "vitale.close()", "isAvailable()"}));
    const std::string text = log.text();
    EXPECT_NE(text.find("5 queued commands of the lost connection dropped"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Reply to /messages/cps/" + id + " dropped"), std::string::npos) << text;
}

TEST(Link, aFullCommandQueueHoldsTheReadingWithoutCountingSilence) {
    peers::TestBackend backend({.heartbeat = "50,50"});
    link::StompClientSettings fast;
    fast.heartbeatSend = 50ms;
    fast.heartbeatReceive = 50ms;
    // With this bound, ten commands sent behind the held one leave three queued and seven not yet
    // taken in by the link.
    fast.maxWaitingFrames = 3;
    AgentFixture agent(backend, {}, true, fast);
    Gate gate;
    gate.install(agent.calls, "readVitale(false)");
    const std::string id = agent.id();
    backend.sendMessage("/topic/vitale/" + id, R"({"command":"VITALE_READ"})");
    ASSERT_TRUE(gate.waitEntered(1));
    for (int i = 0; i < 10; ++i)
        backend.sendMessage("/topic/cps/" + id, R"({"command":"CPS_IS_LOGGED"})");
    const auto& handler = agent.client->getSessionHandler();
    ASSERT_TRUE(eventually([&] { return handler->queuedCommands() >= 3; }));
    // Past the silence limit of 150 ms, as above: a loss, or a read past the bound, comes first.
    const auto beats = backend.heartbeats();
    ASSERT_TRUE(eventually([&] { return backend.heartbeats() >= beats + 5; }))
        << "the agent's own heart-beats go on";
    EXPECT_EQ(handler->queuedCommands(), 3u) << "the link stopped reading at the bound";
    EXPECT_TRUE(handler->isConnected()) << "a held reading is not a silent backend";
    EXPECT_EQ(backend.connections(), 1u);
    gate.release();
    // The last argument asks for the tenth matching frame. Each held-back command is thus
    // answered, and with the gated one that makes the 11 calls checked below.
    ASSERT_TRUE(
        backend.waitFrame([&](auto& f) { return isSend(f, "/messages/cps/" + id); }, 10s, 10))
        << "no command is refused";
    EXPECT_EQ(agent.calls.calls().size(), 11u);
    EXPECT_EQ(handler->queuedCommands(), 0u);
    EXPECT_EQ(backend.connections(), 1u);
}

TEST(Link, aFloodOfCommandsStaysWithinTheBoundAndEachIsAnsweredOnce) {
    // Many commands per WebSocket message and messages sent back to back (many per read): the
    // worker releases the reading while a message is still being decoded, and holds must stick.
    constexpr std::size_t bound = 10, perMessage = 50, messages = 80;
    // 50 commands in each of 80 messages make 4000.
    constexpr std::size_t total = perMessage * messages;
    peers::TestBackend backend;
    link::StompClientSettings bounded;
    bounded.maxWaitingFrames = bound;
    AgentFixture agent(backend, {}, true, bounded);
    const std::string id = agent.id();
    const std::string reply = "/messages/cps/" + id;
    Waiter answers;
    std::size_t replies = 0;
    std::string lastReply;
    // The callback and the test thread share the counter and the last body, so both change inside
    // the Waiter's update, which also wakes the wait below.
    backend.setOnFrame([&](const peers::PeerFrame& f, const auto&) {
        if (!isSend(f, reply)) return;
        answers.update([&] {
            ++replies;
            lastReply = f.body;
        });
    });
    // A STOMP frame ends with a NUL byte. It is appended as a char, since a NUL inside a C string
    // literal would end the string there.
    auto frame = [&](std::string_view body) {
        return "MESSAGE\ndestination:/topic/cps/" + id + "\nsubscription:0\n\n" +
               std::string(body) + '\0';
    };
    for (std::size_t m = 0; m < messages; ++m) {
        std::string bytes;
        // Only the last frame of the last message (m = 79, i = 49) asks CPS_IS_AVAILABLE. Its
        // answer is recognised by "true", so the wait below cannot be satisfied by an earlier one.
        for (std::size_t i = 0; i < perMessage; ++i)
            bytes +=
                frame(m + 1 == messages && i + 1 == perMessage ? R"({"command":"CPS_IS_AVAILABLE"})"
                                                               : R"({"command":"CPS_IS_LOGGED"})");
        backend.sendRaw(std::move(bytes));
    }
    // Commands run in order: the last one answered means every one before it has been.
    ASSERT_TRUE(answers.wait(
        [&] { return lastReply.find("true") != std::string::npos && replies >= total; }, 30s))
        << replies << " of " << total << " answered";
    const auto& handler = agent.client->getSessionHandler();
    // A message is decoded whole once read. With 9 commands waiting the link may still read, and
    // the next 50 bring the queue to 59; the limit checked is 10 + 50 = 60.
    EXPECT_LE(handler->mostQueuedCommands(), bound + perMessage)
        << "past the bound only by the commands of the message being decoded";
    EXPECT_GE(handler->mostQueuedCommands(), bound) << "the flood reached the bound";
    const auto calls = agent.calls.calls();
    ASSERT_EQ(calls.size(), total);
    EXPECT_EQ(static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "isLogged()")),
              total - 1);
    EXPECT_EQ(calls.back(), "isAvailable()");
    {
        // The callback is still installed and could write `replies` from another thread, so the
        // count is read under the Waiter's mutex.
        std::lock_guard l(answers.mutex);
        EXPECT_EQ(replies, total) << "each command is answered once";
    }
    EXPECT_EQ(backend.connections(), 1u);
    // The callback refers to locals declared after the backend, which are destroyed before it; it
    // is removed while they still exist.
    backend.setOnFrame(nullptr);
}

TEST(Link, aLinkStoppedWithAnAttemptInFlightDoesNothingWhenTheAttemptEnds) {
    // The backend takes the connection but leaves CONNECT unanswered, so the attempt stays open
    // until the 200 ms setup timeout.
    peers::TestBackend backend({.answerConnect = false});
    link::StompClientSettings quick;
    quick.setupTimeout = 200ms;
    AgentFixture agent(backend, {}, false, quick);
    // Once CONNECT has arrived the attempt is surely under way, so stop() falls in the middle of
    // it.
    ASSERT_TRUE(backend.waitFrame([](auto& f) { return f.command == "CONNECT"; }));
    agent.client->stop();
    ASSERT_TRUE(backend.waitClosed(1)) << "the attempt ends by itself";
    // Every handler of the attempt has run, and those they posted.
    std::promise<void> drained;
    boost::asio::post(agent.io.context(),
                      [&] { boost::asio::post(agent.io.context(), [&] { drained.set_value(); }); });
    // This wait also keeps `drained` alive until the posted handlers, which hold it by reference,
    // have used it.
    drained.get_future().wait();
    EXPECT_TRUE(agent.clock.recorded().empty()) << "no retry of a stopped link";
    EXPECT_TRUE(agent.calls.calls().empty());
    EXPECT_FALSE(agent.client->getSessionHandler()->isConnected());
}

TEST(Link, theLocalEndpointAnswersWhileTheBackendIsDown) {
    // The fixture needs a backend, but baseUrl below sends the agent to a port where nothing
    // listens. The session id must be served all the same.
    peers::TestBackend unused;
    Settings s;
    s.baseUrl = "ws://127.0.0.1:" + std::to_string(freePort());
    AgentFixture agent(unused, s, false);
    mivora::agent::stomp::client::rest::MvrAgentController endpoint(
        agent.io.context(), 0, [&] { return agent.client->getSessionId(); });
    endpoint.start();
    auto http = httpGet(endpoint.port(), "/mvr-agent/sessionId");
    EXPECT_NE(http.find("200 OK"), std::string::npos);
    EXPECT_NE(http.find("text/plain"), std::string::npos);
    EXPECT_TRUE(http.ends_with(std::string("\r\n\r\n") + kSessionId)) << http;
    EXPECT_NE(httpGet(endpoint.port(), "/other").find("404"), std::string::npos);
    EXPECT_FALSE(agent.client->getSessionHandler()->isConnected());
}

TEST(Link, noPinNorCredentialReachesTheLogAtDebugLevel) {
    testing_support::LogCapture captured;
    mivora::support::log().set_level(spdlog::level::trace);  // the capture puts the level back
    {
        // The inner block ends the agent and the backend before the log is read, so lines written
        // while they shut down are searched too.
        peers::TestBackend backend;
        Settings s;
        s.user = "jean";
        s.password = "Pa55word";
        AgentFixture agent(backend, s);
        const std::string id = agent.id();
        ASSERT_TRUE(
            agent.ask("cps", R"({"command":"CPS_LOGIN","pin":"97531"})", "/messages/cps/" + id));
        ASSERT_TRUE(agent.ask("vitale", R"({"command":"VITALE_LOGIN","pin":"86420"})",
                              "/messages/vitale/" + id));
        // With a readerId the answer is expected under /topic/vitale/, not /messages/vitale/.
        ASSERT_TRUE(agent.ask("vitale",
                              R"({"command":"VITALE_LOGIN","pin":"86420","readerId":"x"})",
                              "/topic/vitale/" + id));
    }
    const std::string text = captured.text();
    // Without this check the absence of secrets could merely mean that nothing was traced.
    EXPECT_NE(text.find("handleFrame /topic/cps/"), std::string::npos) << "the trace is written";
    EXPECT_NE(text.find("****"), std::string::npos);
    // The last entry is the Base64 of "jean:Pa55word" without its padding, the form the password
    // takes in the Authorization header.
    for (const char* secret : {"97531", "86420", "Pa55word", "amTlwbvRAXX0u91pDC"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(Link, theProxyIsReadAtEveryAttemptAndStaysProcessWide) {
    Tinyproxy proxy;
    auto& props = mivora::support::SystemProperties::instance();
    peers::TestBackend backend;
    // A bad port neither stops the start nor the link: that attempt goes direct.
    props.set("http.proxyHost", "127.0.0.1");
    // Ports end at 65535, so 99999 cannot be used, and the proxy must count no connection.
    props.set("http.proxyPort", "99999");
    AgentFixture agent(backend);
    EXPECT_EQ(proxy.connectCount(), 0u);
    // The agent is not restarted: the new port takes effect because the next attempt reads the
    // properties again.
    props.set("http.proxyPort", std::to_string(proxy.port()));
    backend.closeAbruptly();
    ASSERT_TRUE(backend.waitConnections(2));
    EXPECT_EQ(proxy.connectCount(), 1u);
    // Removing both properties does not bring back direct connections: the third connection still
    // goes through the proxy, and its count rises from 1 to 2.
    props.erase("http.proxyHost");
    props.erase("http.proxyPort");
    backend.closeAbruptly();
    ASSERT_TRUE(backend.waitConnections(3));
    EXPECT_EQ(proxy.connectCount(), 2u) << "a proxy once set stays in force";
}

}  // namespace
