// A lost link reconnects on its schedule while a command is held inside a card (a Vitale read in
// the reading library, a CPS read waiting for its PIN); the cards close once it lets go.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include "agent/link/IoThread.hpp"
#include "agent/stomp/client/configuration/MvrAgentStompClientConfiguration.hpp"
#include "common/EventWaiter.hpp"
#include "cps/Pkcs11CpsFacade.hpp"
#include "cps/TestToken.hpp"
#include "link/FacadeDoubles.hpp"
#include "peers/TestBackend.hpp"
#include "support/Scheduler.hpp"
#include "vitale/ApiLecSimFixture.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using LinkConfiguration =
    mivora::agent::stomp::client::configuration::MvrAgentStompClientConfiguration;
using testing_support::eventually;

namespace {

constexpr const char* kSessionId = "7d444840-9dc0-41d1-b245-5ffdce74fad2";

/// The link over the given facades, against the test backend; its attempts wait their real
/// delays, which are recorded.
struct Link {
    Link(peers::TestBackend& backend, mivora::cps::CpsFacade& cps,
         mivora::vitale::VitaleFacade& vitale) {
        LinkConfiguration::Settings settings;
        settings.baseUrl = backend.url();
        settings.sessionId = kSessionId;
        client = LinkConfiguration::mvrAgentWsClient(
            settings, [] {}, cps, vitale,
            [this](std::chrono::milliseconds delay, std::function<void()> task) {
                {
                    std::lock_guard l(mutex);
                    delays.push_back(delay);
                }
                scheduler.schedule(delay, std::move(task));
            },
            io.context(), {},
            [this](std::chrono::milliseconds delay, std::function<void()> task) {
                scheduler.schedule(delay, std::move(task));
            });
    }
    // Stopped before its scheduler and I/O thread go, as the application stops it.
    ~Link() { client->stop(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    std::vector<std::chrono::milliseconds> requestedDelays() {
        std::lock_guard l(mutex);
        return delays;
    }

    std::mutex mutex;
    std::vector<std::chrono::milliseconds> delays;
    // Destroyed after the scheduler: an attempt it still runs must find it.
    mivora::agent::link::IoThread io;
    mivora::support::Scheduler scheduler{"test-scheduler"};
    std::shared_ptr<mivora::agent::stomp::client::stomp::MvrAgentStompClient> client;
};

std::optional<peers::PeerFrame> reply(peers::TestBackend& backend, const std::string& topic,
                                      std::size_t connection) {
    return backend.waitFrame([&](const peers::PeerFrame& f) {
        return f.command == "SEND" && f.connection == connection &&
               f.headers.at("destination") == "/messages/" + topic + "/" + kSessionId;
    });
}

/// Runs f when the test leaves, however it leaves: a held command must be let go, or the link's
/// end would wait for it.
template <class F>
struct Finally {
    F f;
    ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

TEST(LostLink, reconnectsOnItsScheduleWhileAVitaleReadWaitsInTheLibrary) {
    vitale_test::ApiLecSim sim;
    const std::string gate = sim.dir() + "/gate";
    const std::string held = gate + ".held";
    sim.scenario({{"readers", json::array{json::object{{"name", "Lecteur"}, {"holds", "both"}}}},
                  {"vitale", json::object{{"xml", "card-identification.xml"}}},
                  {"informations", "informations.xml"},
                  {"holdOn", json::object{{"Lec_LectureVitale", gate}}}});
    auto vitale = vitale_test::facadeWithoutDialogs(sim);
    ASSERT_TRUE(vitale);
    auto vitaleClosed = [&] {
        const auto lines = sim.calls();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("Lec_FermetureSessionVitale");
        });
    };
    linktest::CallLog calls;
    std::atomic<bool> vitaleClosedBeforeCps{false};
    calls.setHook([&](const std::string& call) {
        if (call == "cps.close()") vitaleClosedBeforeCps = vitaleClosed();
    });
    linktest::CpsDouble cps(calls);

    peers::TestBackend backend;
    Link link(backend, cps, *vitale);
    ASSERT_TRUE(backend.waitConnections(1));
    std::ofstream{gate};
    Finally release{[&] {
        std::error_code ignored;
        fs::remove(gate, ignored);
        fs::remove(held, ignored);
    }};
    backend.sendMessage(std::string("/topic/vitale/") + kSessionId,
                        R"({"command":"VITALE_READ_WITHOUT_CPS"})");
    ASSERT_TRUE(eventually([&] { return fs::exists(held); })) << "the read is in the library";

    const auto lost = std::chrono::steady_clock::now();
    backend.closeAbruptly();
    ASSERT_TRUE(backend.waitConnections(2)) << "the link waits for the card";
    const auto back = std::chrono::steady_clock::now() - lost;
    EXPECT_TRUE(fs::exists(held)) << "back while the read still waits in the library";
    EXPECT_EQ(link.requestedDelays(), std::vector<std::chrono::milliseconds>{1000ms});
    EXPECT_TRUE(calls.calls().empty()) << "no card is closed while its command runs";
    RecordProperty(
        "reconnectedAfterMs",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(back).count()));

    fs::remove(held);
    ASSERT_TRUE(eventually(vitaleClosed)) << "the cards close once the read has ended";
    EXPECT_EQ(calls.calls(), std::vector<std::string>{"cps.close()"});
    EXPECT_FALSE(vitaleClosedBeforeCps) << "CPS first, then Vitale";
    const auto lines = sim.calls();
    const auto readAt = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("Lec_LectureVitale");
    });
    const auto closeAt = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("Lec_FermetureSessionVitale");
    });
    EXPECT_LT(readAt, closeAt);
    // The next command, on the new link, comes after both.
    backend.sendMessage(std::string("/topic/cps/") + kSessionId, R"({"command":"CPS_IS_LOGGED"})");
    ASSERT_TRUE(reply(backend, "cps", 2));
    EXPECT_EQ(calls.calls(), (std::vector<std::string>{"cps.close()", "isLogged()"}));
}

TEST(LostLink, reconnectsOnItsScheduleWhileACpsReadWaitsForItsPin) {
    cpstest::faults() = {};
    testing_support::EventWaiter asking;
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    auto pins =
        std::make_shared<cpstest::ScriptedPins>(std::vector<std::optional<std::string>>{"1234"});
    pins->whileAsking = [&] {
        asking.notify();
        answered.wait();
    };
    mivora::cps::Pkcs11CpsFacade cps(std::make_unique<mivora::cps::internal::Pkcs11CpsWrapper>(
                                         cpstest::wrappedModule(), "softhsm"),
                                     pins);
    linktest::CallLog calls;
    std::atomic<bool> cpsLoggedAtVitaleClose{true};
    calls.setHook([&](const std::string& call) {
        if (call == "vitale.close()") cpsLoggedAtVitaleClose = cps.isLogged();
    });
    linktest::VitaleDouble vitale(calls);

    peers::TestBackend backend;
    Link link(backend, cps, vitale);
    ASSERT_TRUE(backend.waitConnections(1));
    bool given = false;
    Finally release{[&] {
        if (!given) answer.set_value();
    }};
    backend.sendMessage(std::string("/topic/cps/") + kSessionId, R"({"command":"CPS_READ"})");
    ASSERT_TRUE(asking.waitFor(1)) << "the PIN window is open";

    const auto lost = std::chrono::steady_clock::now();
    backend.closeAbruptly();
    ASSERT_TRUE(backend.waitConnections(2)) << "the link waits for the PIN";
    const auto back = std::chrono::steady_clock::now() - lost;
    EXPECT_EQ(link.requestedDelays(), std::vector<std::chrono::milliseconds>{1000ms});
    EXPECT_TRUE(calls.calls().empty()) << "no card is closed while its command runs";
    RecordProperty(
        "reconnectedAfterMs",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(back).count()));

    // The PIN is given: the read logs in and ends, then the cards close, before the next command.
    given = true;
    answer.set_value();
    backend.sendMessage(std::string("/topic/cps/") + kSessionId, R"({"command":"CPS_IS_LOGGED"})");
    auto logged = reply(backend, "cps", 2);
    ASSERT_TRUE(logged);
    EXPECT_EQ(json::parse(logged->body).at("booleanValue"), false) << logged->body;
    EXPECT_EQ(calls.calls(), std::vector<std::string>{"vitale.close()"});
    EXPECT_FALSE(cpsLoggedAtVitaleClose) << "CPS first, then Vitale";
    std::size_t replies = 0;
    for (const auto& f : backend.frames())
        replies += f.command == "SEND" && f.headers.at("destination").starts_with("/messages/cps/");
    EXPECT_EQ(replies, 1u) << "the read's answer is not sent on the new connection";
}

}  // namespace
