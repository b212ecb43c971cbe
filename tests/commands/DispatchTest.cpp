/*
 * Checks how commands are carried out and answered, at two levels. The tests on the bare
 * dispatcher turn JSON text into a request, run it against recording doubles and compare both the
 * calls made and every member of the response. The tests on the link send the same kind of text
 * through a backend and an agent, and look at where the answer arrives, what malformed input
 * gives, what is logged and how a shutdown ends. The doubles share one call log, so a test can
 * also check the order in which the facades were used.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "agent/TestSupport.hpp"
#include "agent/commands/CommandDispatcher.hpp"
#include "common/EventWaiter.hpp"
#include "link/AgentFixture.hpp"
#include "support/Base64.hpp"

using namespace linktest;
namespace json = boost::json;
using mivora::agent::model::MvrAgentRequest;

namespace {

// Every member of a response other than agentSessionId. The table test walks this list to prove
// that exactly one of them is set, so a new response member has to be added here and in the size
// check of 9.
const std::vector<std::string> kValueMembers = {
    "cardReaderInfos", "cpsCardInfo", "vitaleInfo",     "vitaleInformationsApi",
    "booleanValue",    "stringValue", "byteArrayValue", "error"};

/// The dispatch alone, without a socket: requests in, responses out, scheduled tasks kept.
class CommandDispatcherTest : public ::testing::Test {
  protected:
    // Declared before the two doubles, which are constructed with it, and both of those before the
    // dispatcher: members are initialised in declaration order.
    CallLog calls;
    CpsDouble cps{calls};
    VitaleDouble vitale{calls};
    int closes = 0;
    // Delayed tasks are kept with their delay and not run, so a test can check the delay and then
    // run the task by hand without waiting.
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
    commands::CommandDispatcher dispatcher{
        [this] { ++closes; }, cps, vitale,
        [this](std::chrono::milliseconds d, std::function<void()> t) {
            scheduled.emplace_back(d, std::move(t));
        }};

    std::string id() const { return kSessionId; }
    // An empty body becomes an absent request instead of being parsed. The response is read back
    // as JSON, so the tests see the member names and nulls the other side would get.
    json::object dispatch(const std::string& body) {
        std::optional<MvrAgentRequest> request;
        if (!body.empty()) request = mivora::support::fromJsonText<MvrAgentRequest>(body);
        return mivora::support::toJson(dispatcher.dispatch(request, kSessionId)).as_object();
    }
};

// The same commands over the link: requests enter through the backend and answers are matched by
// destination.
class DispatchTest : public ::testing::Test {
  protected:
    // Declared before the agent that is built on it, and so destroyed after it.
    peers::TestBackend backend;
    AgentFixture agent{backend};
    // How many answers have been asked for at each destination. The first request answered at a
    // destination passes 1 to agent.ask, the next one 2, so that an earlier answer is not taken
    // for the new one.
    std::map<std::string, std::size_t> perDestination;

    // The answer is expected under /messages/ with the request's own topic unless another reply
    // topic is given.
    json::object ask(const std::string& topic, const std::string& body,
                     std::string replyTopic = "") {
        if (replyTopic.empty()) replyTopic = topic;
        const std::string dest = "/messages/" + replyTopic + "/" + agent.id();
        auto f = agent.ask(topic, body, dest, ++perDestination[dest]);
        EXPECT_TRUE(f) << body;
        return bodyOf(f);
    }
};

TEST_F(CommandDispatcherTest, eachCommandCallsItsFacadeAndFillsItsOneMember) {
    TempDir dir;
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:1024 -nodes -keyout " +
                           dir.path.string() + "/k -outform DER -out " + dir.path.string() +
                           "/c.der -subj /CN=card -days 1 2>/dev/null")
                              .c_str()),
              0);
    std::ifstream in(dir.path / "c.der", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    mivora::support::Bytes der((std::istreambuf_iterator<char>(in)), {});
    vitale.acknowledge.status = mivora::vitale::model::AcknowledgeStatus::OK;
    vitale.information.runningInfos = std::map<std::string, std::string>{{"OS", "Linux"}};
    // Reader 3 is what the CPS_READERS case expects back, field by field.
    cps.readers.push_back({.id = 3, .name = "Lecteur", .cardPresent = true});

    struct Case {
        std::string body;
        // The complete list of facade calls, in order. An empty list means the command was refused
        // before any facade was reached.
        std::vector<std::string> calls;
        std::string member;  // the one value member set, "" for none
        // Null has two meanings. For "error" the message itself must be null, while for any other
        // member it only asks that the member be set, whatever it holds.
        json::value value;   // expected value of that member (error: its message)
        // Runs just before the case's request. What it changes in the doubles stays for later
        // cases, so the order of the table matters: the first case sets the certificate and the
        // second removes it.
        std::function<void()> arrange = {};
    };
    // Some cases pin down an order of checks. CPS_LOGIN with a reader but no pin selects the
    // reader first and then fails, so one call is recorded beside the error. CPS_SIGN looks for
    // the alias, then the algorithm, then the content, and names the first one missing. Its
    // complete case sends four Base64 characters without padding, which decode to 3 bytes, hence
    // the 3 in the recorded call. The case with "extra" shows that an unknown member is ignored.
    const std::vector<Case> cases = {
        {R"({"command":"CPS_CERTIFICATE","alias":"SIGNATURE"})",
         {"getCertificate(SIGNATURE)"},
         "stringValue",
         json::string(mivora::support::base64Encode(der)),
         [&] { cps.certificate = mivora::cps::X509Certificate::fromDer(der); }},
        {R"({"command":"CPS_CERTIFICATE","alias":"AUTHENTIFICATION"})",
         {"getCertificate(AUTHENTIFICATION)"},
         "error",
         nullptr,
         [&] { cps.certificate.reset(); }},
        {R"({"command":"CPS_CERTIFICATE"})", {}, "error", nullptr},
        {R"({"command":"CPS_CLOSE"})", {"cps.close()"}, "booleanValue", true},
        {R"({"command":"CPS_IS_AVAILABLE"})", {"isAvailable()"}, "booleanValue", true},
        {R"({"command":"CPS_IS_LOGGED"})", {"isLogged()"}, "booleanValue", false},
        {R"({"command":"CPS_LOGIN","readerId":3,"pin":"1234"})",
         {"selectReader(3)", "cps.setPin(1234)"},
         "booleanValue",
         true},
        {R"({"command":"CPS_LOGIN","pin":"1234"})", {"cps.setPin(1234)"}, "booleanValue", true},
        {R"({"command":"CPS_LOGIN","readerId":3})",
         {"selectReader(3)"},
         "error",
         "Code pin de la carte non renseigné."},
        {R"({"command":"CPS_READ"})", {"readInfo(false)"}, "cpsCardInfo", nullptr},
        {R"({"command":"CPS_READ","selectActivity":false})",
         {"readInfo(false)"},
         "cpsCardInfo",
         nullptr},
        {R"({"command":"CPS_READ","selectActivity":true})",
         {"readInfo(true)"},
         "cpsCardInfo",
         nullptr},
        {R"({"command":"CPS_READERS"})",
         {"getAvailableReaders()"},
         "cardReaderInfos",
         json::array{json::object{{"id", 3}, {"name", "Lecteur"}, {"cardPresent", true}}}},
        {R"({"command":"CPS_SIGN","alias":"SIGNATURE","algorithm":"SHA256WithRSA","content":"AQID"})",
         {"sign(SIGNATURE,3,SHA256WithRSA)"},
         "byteArrayValue",
         "AQL/"},
        {R"({"command":"CPS_SIGN"})", {}, "error", "Alias non renseigné."},
        {R"({"command":"CPS_SIGN","algorithm":"SHA256WithRSA"})",
         {},
         "error",
         "Alias non renseigné."},
        {R"({"command":"CPS_SIGN","alias":"SIGNATURE"})",
         {},
         "error",
         "Algorithme de signature non renseigné."},
        {R"({"command":"CPS_SIGN","alias":"SIGNATURE","algorithm":"SHA256WithRSA"})",
         {},
         "error",
         "Contenu à signer non renseigné."},
        {R"({"command":"CPS_SIGN_PDF","content":"AQID","location":"Paris","reason":"r"})",
         {},
         "error",
         "fr.mivora.cps.pdf.PdfSigner"},
        {R"({"command":"VITALE_CLOSE"})", {"vitale.close()"}, "booleanValue", true},
        {R"({"command":"VITALE_CLOSE"})",
         {"vitale.close()"},
         "booleanValue",
         false,
         [&] {
             // A failing close is answered with booleanValue false, not with an error, and the
             // call is still recorded.
             calls.setHook([](const std::string& c) {
                 if (c == "vitale.close()") throw std::runtime_error("busy");
             });
         }},
        {R"({"command":"VITALE_INFORMATIONS_API"})",
         {"getInformationsAPI()"},
         "vitaleInformationsApi",
         json::object{{"apiLecVitale", nullptr}, {"runningInfos", json::object{{"OS", "Linux"}}}}},
        {R"({"command":"VITALE_LOGIN","pin":"1234"})",
         {"vitale.setPin(1234)"},
         "booleanValue",
         true},
        {R"({"command":"VITALE_LOGIN"})", {}, "error", nullptr},
        {R"({"command":"VITALE_READERS"})",
         {"vitale.getAvailableReaders()"},
         "vitaleInfo",
         nullptr},
        {R"({"command":"VITALE_READ"})", {"readVitale(false)"}, "vitaleInfo", nullptr},
        {R"({"command":"VITALE_READ","selectBeneficiaire":true,"extra":{"x":1}})",
         {"readVitale(true)"},
         "vitaleInfo",
         nullptr},
        {R"({"command":"VITALE_READ_DONNEES_IDENTIFICATIONS","selectBeneficiaire":true})",
         {"readVitaleDonneesIdentification(true)"},
         "vitaleInfo",
         nullptr},
        {R"({"command":"VITALE_READ_WITHOUT_CPS","selectBeneficiaire":false})",
         {"readVitaleWithoutCps(false)"},
         "vitaleInfo",
         nullptr},
        {R"({"agentSessionId":"x"})", {}, "error", nullptr},
    };
    for (const auto& c : cases) {
        if (c.arrange) c.arrange();
        // Cleared after the arrangement and before the request, so the log holds this request's
        // calls alone.
        calls.clear();
        auto response = dispatch(c.body);
        calls.setHook(nullptr);  // a case's hook ends with it
        EXPECT_EQ(calls.calls(), c.calls) << c.body;
        // The eight value members and agentSessionId: unset members are written as null, not left
        // out.
        EXPECT_EQ(response.size(), 9u) << c.body;
        EXPECT_EQ(response["agentSessionId"], json::value(id())) << c.body;
        for (const auto& m : kValueMembers) {
            if (m != c.member) {
                EXPECT_TRUE(response[m].is_null()) << c.body << " sets " << m;
            } else if (m == "error") {
                // Fatal, because at() throws on a value that is not an object; the remaining cases
                // are then not run.
                ASSERT_TRUE(response[m].is_object()) << c.body;
                EXPECT_EQ(response[m].at("message"), c.value) << c.body;
                EXPECT_EQ(response[m].at("sessionId"), json::value(id())) << c.body;
            } else if (!c.value.is_null()) {
                EXPECT_EQ(response[m], c.value) << c.body;
            } else {
                EXPECT_FALSE(response[m].is_null()) << c.body << " leaves " << m << " null";
            }
        }
    }
}

TEST_F(DispatchTest, theReplyGoesWhereTheIncomingDestinationSays) {
    // A Vitale command sent on the cps topic is answered on cps: the destination decides, not the
    // command.
    auto r = ask("cps", R"({"command":"VITALE_READ"})");
    EXPECT_FALSE(r["vitaleInfo"].is_null());
    r = ask("admin", R"({"command":"CPS_IS_AVAILABLE"})");
    EXPECT_EQ(r["booleanValue"], true);
    // None of the three words: carried out, answered nowhere.
    backend.sendMessage("/topic/other/" + agent.id(), R"({"command":"CPS_IS_LOGGED"})");
    // Its answer also serves as a barrier: commands run in the order sent, so the unanswered
    // CPS_IS_LOGGED before it is done by the time the calls are compared.
    ask("cps", R"({"command":"CPS_CLOSE"})");
    EXPECT_EQ(agent.calls.calls(), (std::vector<std::string>{"readVitale(false)", "isAvailable()",
                                                             "isLogged()", "cps.close()"}));
    for (const auto& f : backend.frames())
        if (f.command == "SEND") {
            EXPECT_EQ(f.headers.at("destination").find("other"), std::string::npos);
        }
}

TEST_F(DispatchTest, badInputIsAnsweredWithAnError) {
    struct Case {
        std::string body;
        std::string replyTopic;  // where the error goes
        std::string message;     // "" for a null message
    };
    // The first four bodies fail while being read and are answered under /topic/ with the reason.
    // The last two carry no command, which is found only later, and are answered under /messages/
    // with a null message.
    const std::vector<Case> cases = {
        {"not json", "topic", "malformed JSON"},
        {R"({"command":"CPS_EXPLODE"})", "topic", "unknown enumeration name: CPS_EXPLODE"},
        {R"({"command":"CPS_SIGN","content":"***"})", "topic", "invalid Base64 text"},
        {R"({"command":"CPS_SIGN","alias":"NONE"})", "topic", "unknown enumeration name: NONE"},
        {"", "messages", ""},
        {"{}", "messages", ""},
    };
    // Counted per destination: the first four cases wait for answers 1 to 4 under /topic/, the
    // last two for answers 1 and 2 under /messages/.
    std::map<std::string, std::size_t> seen;
    for (const auto& c : cases) {
        const std::string dest = "/" + c.replyTopic + "/vitale/" + agent.id();
        auto f = agent.ask("vitale", c.body, dest, ++seen[dest]);
        ASSERT_TRUE(f) << c.body;
        auto r = bodyOf(f);
        ASSERT_TRUE(r["error"].is_object()) << c.body;
        if (c.message.empty()) {
            EXPECT_TRUE(r["error"].at("message").is_null()) << c.body;
        } else {
            // Only a part of the message is compared, so the text around it may vary.
            EXPECT_NE(json::value_to<std::string>(r["error"].at("message")).find(c.message),
                      std::string::npos)
                << c.body << ": " << r["error"].at("message");
        }
    }
    EXPECT_TRUE(agent.calls.calls().empty());
    // An ERROR frame has no destination: no answer of either kind, the link stays.
    backend.sendError("broken", R"({"command":"CPS_IS_AVAILABLE"})");
    auto r = ask("cps", R"({"command":"CPS_IS_LOGGED"})");
    // CPS_IS_AVAILABLE, the command inside the ERROR frame, would have given true, so false shows
    // that this answer belongs to the request just sent.
    EXPECT_EQ(r["booleanValue"], false);
    EXPECT_TRUE(agent.client->getSessionHandler()->isConnected());
}

TEST_F(CommandDispatcherTest, adminShutdownIsAnsweredThenClosesTheContextHalfASecondLater) {
    auto r = dispatch(R"({"command":"ADMIN_SHUTDOWN"})");
    EXPECT_EQ(r["booleanValue"], true);
    // The answer is already there while nothing has closed: closing at once could cut the link
    // before the answer leaves.
    EXPECT_EQ(closes, 0);
    ASSERT_EQ(scheduled.size(), 1u) << "on the timer it was given";
    EXPECT_EQ(scheduled[0].first, 500ms);
    scheduled[0].second();
    EXPECT_EQ(closes, 1);
}

TEST_F(DispatchTest, backendTextIsLoggedWithItsControlCharactersEscaped) {
    testing_support::LogCapture log;
    const std::string forged = R"({"command":"CPS_X\n2026-01-01 error forged\u001b[31m"})";
    auto f = agent.ask("cps", forged, "/topic/cps/" + agent.id());
    ASSERT_TRUE(f);
    const std::string text = log.text();
    // The doubled backslashes stand for single ones in the log: the line feed is written as the
    // two characters \n, the escape character as the four characters \x1b.
    EXPECT_NE(text.find("handleException unknown enumeration name: CPS_X\\n2026-01-01 error "
                        "forged\\x1b[31m"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\n2026-01-01 error forged"), std::string::npos) << "no forged line";
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no terminal escape";
}

// The close waits on a timer of its own: a task scheduler held up (by an update server that
// never answers, say) does not delay it.
TEST_F(DispatchTest, adminShutdownOnTheLinkIsAnsweredBeforeTheContextClosesOnATimerOfItsOwn) {
    // The task scheduler stays held until the end of the test, whatever fails.
    struct Hold {
        std::promise<void> release;
        std::shared_ptr<testing_support::EventWaiter> held =
            std::make_shared<testing_support::EventWaiter>();
        // Also runs when a failed ASSERT leaves the test early. As a local, it releases the
        // scheduler before the fixture's agent is destroyed.
        ~Hold() { release.set_value(); }
    } hold;
    // The task owns its share of the waiter and of the future, so it can still use both while
    // `hold` is going away.
    agent.clock.inner.schedule(0ms, [held = hold.held, gate = hold.release.get_future().share()] {
        held->notify();
        gate.wait();
    });
    // Without this wait the shutdown could be handled before the scheduler is really blocked, and
    // the test would prove nothing.
    ASSERT_TRUE(hold.held->waitFor(1));
    auto r = ask("admin", R"({"command":"ADMIN_SHUTDOWN"})");
    EXPECT_EQ(r["booleanValue"], true);
    // A close queued on the held scheduler could not run before the test ends, so the count would
    // stay 0 and this wait would fail.
    EXPECT_TRUE(agent.clock.w.wait([&] { return agent.closes.load() == 1; }));
}

}  // namespace
