#pragma once
// A link wired as the application wires it, against the test backend, with facade doubles and a
// task scheduler whose delays are recorded and shortened.
#include <atomic>
#include <boost/json.hpp>
#include <memory>

#include "agent/link/IoThread.hpp"
#include "agent/stomp/client/configuration/MvrAgentStompClientConfiguration.hpp"
#include "link/FacadeDoubles.hpp"
#include "link/LinkFixtures.hpp"
#include "peers/TestBackend.hpp"
#include "support/Scheduler.hpp"

namespace linktest {

/// Records each requested delay and runs the task after delay / 100.
class QuickScheduler {
  public:
    commands::TaskScheduler scheduler() {
        return [this](std::chrono::milliseconds d, std::function<void()> task) {
            w.update([&] { delays.push_back(d); });
            inner.schedule(d / 100, std::move(task));
        };
    }
    /// The reconnection delays.
    std::vector<std::chrono::milliseconds> recorded() {
        std::lock_guard l(w.mutex);
        return delays;
    }
    Waiter w;
    std::vector<std::chrono::milliseconds> delays;
    mivora::support::Scheduler inner{"test-scheduler"};
};

inline constexpr const char* kSessionId = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct AgentFixture {
    using Configuration =
        mivora::agent::stomp::client::configuration::MvrAgentStompClientConfiguration;

    explicit AgentFixture(peers::TestBackend& b, Configuration::Settings settings = {},
                          bool connect = true, link::StompClientSettings link = {})
        : backend(b) {
        if (!settings.baseUrl) settings.baseUrl = backend.url();
        if (!settings.sessionId) settings.sessionId = kSessionId;
        client = Configuration::mvrAgentWsClient(
            settings,
            [this] {
                closes++;
                clock.w.update([] {});
            },
            cps, vitale, clock.scheduler(), io.context(), link,
            [this](std::chrono::milliseconds d, std::function<void()> task) {
                shutdownTimer.schedule(d, std::move(task));
            });
        if (connect)  // connected once the session is announced
            backend.waitFrame([](const peers::PeerFrame& f) {
                return f.command == "SEND" &&
                       f.headers.at("destination") == "/messages/openSession";
            });
    }
    // The link stops first, as the application stops it: the last owner of the client may be one
    // of the link's threads, which would stop it only after the doubles it uses have gone.
    ~AgentFixture() { client->stop(); }
    AgentFixture(const AgentFixture&) = delete;
    AgentFixture& operator=(const AgentFixture&) = delete;

    std::string id() const { return client->getSessionId().value_or(""); }

    /// Sends a body on /topic/{topic}/{id} and waits for the n-th frame the agent sends to dest.
    std::optional<peers::PeerFrame> ask(const std::string& topic, const std::string& body,
                                        const std::string& dest, std::size_t nth = 1) {
        backend.sendMessage("/topic/" + topic + "/" + id(), body);
        return backend.waitFrame(
            [&](const peers::PeerFrame& f) {
                return f.command == "SEND" && f.headers.at("destination") == dest;
            },
            std::chrono::seconds(10), nth);
    }

    peers::TestBackend& backend;
    // Destroyed after the schedulers below: a reconnection they still run must find it.
    link::IoThread io;
    CallLog calls;
    CpsDouble cps{calls};
    VitaleDouble vitale{calls};
    QuickScheduler clock;
    std::atomic<int> closes{0};
    // ADMIN_SHUTDOWN's close, on a timer of its own as in the application.
    mivora::support::Scheduler shutdownTimer{"test-shutdown"};
    std::shared_ptr<stomp::MvrAgentStompClient> client;
};

/// Stops a link when it goes, before what the link's threads use: declared right after the
/// client, it goes first.
class StopsAtEnd {
  public:
    explicit StopsAtEnd(std::shared_ptr<stomp::MvrAgentStompClient> client)
        : client_(std::move(client)) {}
    ~StopsAtEnd() { client_->stop(); }
    StopsAtEnd(const StopsAtEnd&) = delete;
    StopsAtEnd& operator=(const StopsAtEnd&) = delete;

  private:
    std::shared_ptr<stomp::MvrAgentStompClient> client_;
};

inline boost::json::object bodyOf(const std::optional<peers::PeerFrame>& f) {
    if (!f) return {};
    return boost::json::parse(f->body).as_object();
}

}  // namespace linktest
