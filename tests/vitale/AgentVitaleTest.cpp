// The agent's link, with the Vitale facade over the simulated reading library, answers the Vitale
// commands of the test backend.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <future>

#include "agent/Application.hpp"
#include "agent/TestSupport.hpp"
#include "agent/link/IoThread.hpp"
#include "agent/stomp/client/configuration/MvrAgentStompClientConfiguration.hpp"
#include "link/AgentFixture.hpp"
#include "peers/TestBackend.hpp"
#include "support/Scheduler.hpp"
#include "support/SystemProperties.hpp"
#include "vitale/ApiLecSimFixture.hpp"
#include "vitale/VitaleFacadeConfiguration.hpp"

namespace json = boost::json;
using LinkConfiguration =
    mivora::agent::stomp::client::configuration::MvrAgentStompClientConfiguration;

namespace {

// The agent is configured with this id and the tests build their topic and message destinations
// from it, so both sides must use the same value for a command to find its agent.
constexpr const char* kSessionId = "3b241101-e2bb-4255-8caf-4136c566a962";

// Wires the STOMP client by hand to the facade and sends commands over one connection. Their order
// matters: VITALE_READ gives KO with code 41 before VITALE_LOGIN and OK after it, so the login
// state carries over from one command to the next.
TEST(AgentVitale, answersEveryVitaleCommandFromTheBackend) {
    vitale_test::ApiLecSim sim;
    sim.scenario(
        {{"readers", json::array{json::object{{"name", "Lecteur Bi-fente"}, {"holds", "both"}}}},
         {"cps",
          json::object{{"civilite", "22"}, {"nom", "DOCTEUR ESSAI"}, {"pin", "4321"}, {"etat", 0}}},
         {"vitale", json::object{{"xml", "card-identification.xml"}}},
         {"informations", "informations.xml"}});
    // Created after sim, and so destroyed before it: the settings file and tables the facade was
    // given lie in the folder that sim removes in its destructor.
    auto vitale = vitale_test::facadeWithoutDialogs(sim);

    peers::TestBackend backend;
    linktest::CallLog calls;
    linktest::CpsDouble cps(calls);
    mivora::support::Scheduler scheduler("test-scheduler");
    mivora::agent::link::IoThread io;
    LinkConfiguration::Settings settings;
    settings.baseUrl = backend.url();
    settings.sessionId = kSessionId;
    // Both timer callbacks hold scheduler by reference, and the client runs on io's context, so
    // these objects are declared before the client.
    auto client = LinkConfiguration::mvrAgentWsClient(
        settings, [] {}, cps, *vitale,
        [&](std::chrono::milliseconds d, std::function<void()> task) {
            scheduler.schedule(d, std::move(task));
        },
        io.context(), {},
        [&](std::chrono::milliseconds d, std::function<void()> task) {
            scheduler.schedule(d, std::move(task));
        });
    // Declared after the client and what it uses, so this guard is destroyed first, while the
    // scheduler, the I/O thread and the backend still exist.
    const linktest::StopsAtEnd stops(client);
    ASSERT_TRUE(backend.waitConnections(1));

    // Number of commands sent so far. Earlier answers also match the predicate in ask, so the wait
    // is given 1 for the first command, 2 for the second and so on, which ties it to the newest
    // answer.
    int asked = 0;
    auto ask = [&](json::object request) {
        backend.sendMessage(std::string("/topic/vitale/") + kSessionId, json::serialize(request));
        auto frame = backend.waitFrame(
            [](const peers::PeerFrame& f) {
                // The command is tested first because at() would throw on a frame that has no
                // destination header, such as CONNECT.
                return f.command == "SEND" &&
                       f.headers.at("destination") == std::string("/messages/vitale/") + kSessionId;
            },
            std::chrono::seconds(30), ++asked);
        // Without a frame the caller gets an empty object, and its first at() then throws, which
        // fails the test instead of reading a missing frame.
        return frame ? json::parse(frame->body).as_object() : json::object{};
    };
    auto status = [](const json::object& r) { return r.at("vitaleInfo").at("status").as_string(); };

    // This answer has its own key in place of vitaleInfo, so the status helper cannot be used on
    // it.
    auto info = ask({{"command", "VITALE_INFORMATIONS_API"}});
    EXPECT_EQ(info.at("vitaleInformationsApi").at("apiLecVitale").at("version"), "6.10");

    auto readers = ask({{"command", "VITALE_READERS"}});
    EXPECT_EQ(status(readers), "OK");
    EXPECT_EQ(readers.at("vitaleInfo").at("cardReaders").at(0).at("name"), "Lecteur Bi-fente");

    auto card = ask({{"command", "VITALE_READ_WITHOUT_CPS"}, {"selectBeneficiaire", true}});
    EXPECT_EQ(status(card), "OK");
    EXPECT_EQ(card.at("vitaleInfo")
                  .at("cardVitale")
                  .at("data")
                  .at("listeBenef")
                  .at(0)
                  .at("ident")
                  .at("nomUsuel"),
              "ESSAI");

    auto ident =
        ask({{"command", "VITALE_READ_DONNEES_IDENTIFICATIONS"}, {"selectBeneficiaire", false}});
    EXPECT_EQ(status(ident), "OK");

    // No PIN has been given yet, so the same command that succeeds further down is refused here.
    auto noPin = ask({{"command", "VITALE_READ"}, {"selectBeneficiaire", false}});
    EXPECT_EQ(status(noPin), "KO");
    EXPECT_EQ(noPin.at("vitaleInfo").at("error").at("codeErreur").at("code"), 41);

    // The PIN must equal the one in the scenario's cps object. Login and close answer with a plain
    // booleanValue and have no status to check.
    EXPECT_EQ(ask({{"command", "VITALE_LOGIN"}, {"pin", "4321"}}).at("booleanValue"), true);
    auto withCps = ask({{"command", "VITALE_READ"}, {"selectBeneficiaire", true}});
    EXPECT_EQ(status(withCps), "OK");
    EXPECT_EQ(withCps.at("vitaleInfo").at("cardCps").at("nomPatronymique"), "DOCTEUR ESSAI");

    EXPECT_EQ(ask({{"command", "VITALE_CLOSE"}}).at("booleanValue"), true);
    // A non-empty log shows that the answers came through the simulated library.
    EXPECT_FALSE(sim.calls().empty());
}

// Here nothing is wired by hand: the whole application starts from system properties and is seen
// only through the backend. The scenario has no cps entry, so the command used is the one that
// reads without a CPS.
TEST(AgentVitale, theStartedAgentReadsACardForTheBackend) {
    testing_support::TempDir home;
    home.write("mivora-agent");
    testing_support::installVitaleLibrary(home);
    vitale_test::ApiLecSim sim;
    sim.scenario({{"readers", json::array{json::object{{"name", "Lecteur"}, {"holds", "both"}}}},
                  {"vitale", json::object{{"xml", "card-identification.xml"}}},
                  {"informations", "informations.xml"}});
    peers::TestBackend backend;
    // The properties are one instance for the process and outlive this test, so what is set here
    // is erased again at the end. They are set before the application is built, as options carries
    // neither the backend address nor the session id.
    auto& properties = mivora::support::SystemProperties::instance();
    const std::map<std::string, std::string> settings = {
        {"MIVORA_HOME", home.path().string()},
        {"mivora.cps.module.path", "/usr/lib/softhsm/libsofthsm2.so"},
        {"mivora.agent.sessionId", kSessionId},
        {"mivora.agent.backend.baseUrl", backend.url()}};
    for (const auto& [key, value] : settings) properties.set(key, value);

    std::promise<int> halted;
    mivora::agent::Application::Options options;
    options.desktopAllowed = false;
    // Records the exit status for the test to check. A promise takes one value, so a second halt
    // would throw.
    options.halt = [&halted](int status) { halted.set_value(status); };
    mivora::agent::Application app(options);
    app.start();
    ASSERT_TRUE(backend.waitConnections(1));
    backend.sendMessage(std::string("/topic/vitale/") + kSessionId,
                        R"({"command":"VITALE_READ_WITHOUT_CPS","selectBeneficiaire":true})");
    // A single command was sent, so the first matching frame is its answer and no count is needed.
    auto frame = backend.waitFrame(
        [](const peers::PeerFrame& f) {
            return f.command == "SEND" &&
                   f.headers.at("destination") == std::string("/messages/vitale/") + kSessionId;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(frame);
    auto answer = json::parse(frame->body).as_object();
    EXPECT_EQ(answer.at("agentSessionId"), kSessionId);
    EXPECT_EQ(answer.at("vitaleInfo").at("status"), "OK") << frame->body;
    EXPECT_EQ(answer.at("vitaleInfo").at("cardVitale").at("data").at("tech").at("numSerie"),
              "SIM0000000001");

    for (const auto& entry : settings) properties.erase(entry.first);
    app.close();
    // get() waits until the halt callback has run, so the check does not depend on how soon after
    // close() it comes.
    EXPECT_EQ(halted.get_future().get(), 0);
}

}  // namespace
