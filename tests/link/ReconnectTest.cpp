#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <future>
#include <regex>

#include "agent/TestSupport.hpp"
#include "agent/link/IoThread.hpp"
#include "agent/stomp/client/configuration/MvrAgentStompClientConfiguration.hpp"
#include "link/FacadeDoubles.hpp"

using namespace std::chrono_literals;
namespace commands = mivora::agent::commands;
namespace stomp = mivora::agent::stomp::client::stomp;
using Configuration = mivora::agent::stomp::client::configuration::MvrAgentStompClientConfiguration;

namespace {

/// The injectable clock: tasks are recorded with their delay and run when the test says.
class ManualScheduler {
  public:
    commands::TaskScheduler scheduler() {
        return [this](std::chrono::milliseconds d, std::function<void()> t) {
            {
                std::lock_guard l(m);
                delays.push_back(d);
                tasks.push_back(std::move(t));
            }
            cv.notify_all();
        };
    }
    bool waitTasks(std::size_t n) {
        std::unique_lock l(m);
        return cv.wait_for(l, 10s, [&] { return tasks.size() >= n; });
    }
    void run(std::size_t i) {
        std::function<void()> t;
        {
            std::lock_guard l(m);
            t = tasks.at(i);
        }
        t();
    }
    std::vector<long> seconds() {
        std::lock_guard l(m);
        std::vector<long> s;
        for (auto d : delays) s.push_back(static_cast<long>(d.count() / 1000));
        return s;
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::chrono::milliseconds> delays;
    std::vector<std::function<void()>> tasks;
};

/// Returns once the I/O thread has run every handler it was given, and those these posted: what
/// a failed attempt reports has then been handled.
void drain(mivora::agent::link::IoThread& io) {
    std::promise<void> done;
    boost::asio::post(io.context(),
                      [&] { boost::asio::post(io.context(), [&] { done.set_value(); }); });
    done.get_future().wait();
}

std::uint16_t closedPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

TEST(Reconnection, delaysGrowFiveFoldUpToTheCapAndNeverBelowOneSecond) {
    struct Case {
        int cap;
        std::vector<long> delays;
    };
    const std::vector<Case> cases = {
        {120, {1, 5, 25, 120, 120, 120}},
        {3, {1, 3, 3, 3, 3, 3}},
        {0, {1, 1, 1, 1, 1, 1}},
        {-5, {1, 1, 1, 1, 1, 1}},
        {2147483647, {1, 5, 25, 125, 625, 3125}},
    };
    for (const auto& c : cases) {
        linktest::CallLog calls;
        linktest::CpsDouble cps(calls);
        linktest::VitaleDouble vitale(calls);
        ManualScheduler clock;
        mivora::agent::link::IoThread io;
        Configuration::Settings s;
        s.baseUrl = "ws://127.0.0.1:" + std::to_string(closedPort());
        s.maxScheduleDelay = c.cap;
        auto client = Configuration::mvrAgentWsClient(
            s, [] {}, cps, vitale, clock.scheduler(), io.context(), {}, clock.scheduler());
        for (std::size_t i = 0; i < c.delays.size(); ++i) {
            ASSERT_TRUE(clock.waitTasks(i + 1)) << c.cap;
            // A lost-connection report while an attempt is pending starts no second chain.
            client->scheduleReconnect();
            if (i + 1 < c.delays.size()) clock.run(i);
        }
        drain(io);  // the last failure's reports, all of them
        EXPECT_EQ(clock.seconds(), c.delays) << "cap " << c.cap;
    }
}

TEST(Reconnection, anAttemptThatCannotBeSetUpIsRetriedLikeAFailedOne) {
    linktest::CallLog calls;
    linktest::CpsDouble cps(calls);
    linktest::VitaleDouble vitale(calls);
    ManualScheduler clock;
    mivora::agent::link::IoThread io;
    Configuration::Settings s;  // base URL "null": not a ws or wss URL
    auto client = Configuration::mvrAgentWsClient(
        s, [] {}, cps, vitale, clock.scheduler(), io.context(), {}, clock.scheduler());
    ASSERT_TRUE(clock.waitTasks(1));
    clock.run(0);
    ASSERT_TRUE(clock.waitTasks(2));
    EXPECT_EQ(clock.seconds(), (std::vector<long>{1, 5}));
}

/// A link over facade doubles and a manual clock, without a backend.
struct BareLink {
    explicit BareLink(const Configuration::Settings& s)
        : client(Configuration::mvrAgentWsClient(
              s, [] {}, cps, vitale, clock.scheduler(), io.context(), {}, clock.scheduler())) {}
    linktest::CallLog calls;
    linktest::CpsDouble cps{calls};
    linktest::VitaleDouble vitale{calls};
    ManualScheduler clock;
    mivora::agent::link::IoThread io;
    std::shared_ptr<stomp::MvrAgentStompClient> client;
};

TEST(Reconnection, aBadBaseUrlIsLoggedWithoutItsCredential) {
    for (const char* url : {"http://jean:s3cret@host.example", "ws://jean:s3cret@"}) {
        testing_support::LogCapture log;
        Configuration::Settings s;
        s.baseUrl = url;
        BareLink link(s);
        ASSERT_TRUE(link.clock.waitTasks(1)) << url;
        const std::string text = log.text();
        EXPECT_NE(text.find("connection attempt not started: "), std::string::npos) << text;
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(text.find("jean"), std::string::npos) << text;
    }
}

TEST(SessionId, keepsAUuidAsWrittenAndReplacesAnythingElse) {
    struct Case {
        std::string configured;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"1-1-1-1-1", true},
        {"+1-+a-0-0-7fffffffffffffff", true},
        {"1-1-1-1-8000000000000000", false},
        {"null", false},
        {"", false},
        {"1-1-1-1", false},
        {"1-1-1-1-1-1", false},
        {"1--1-1-1", false},
        {"g-1-1-1-1", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
    };
    const std::regex canonical(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const auto& c : cases) {
        auto id = Configuration::sessionIdOf(c.configured);
        if (c.kept) {
            EXPECT_EQ(id, c.configured);
        } else {
            EXPECT_TRUE(std::regex_match(id, canonical)) << c.configured << " gave " << id;
        }
    }
    EXPECT_NE(Configuration::sessionIdOf("null"), Configuration::sessionIdOf("null"));
}

TEST(Credential, buildsTheBasicValue) {
    EXPECT_EQ(Configuration::credentialOf("jean", "s3cret", {}), "Basic amVhbjpzM2NyZXQ=");
    EXPECT_EQ(Configuration::credentialOf("jean", {}, "abc"), "Basic abc");
    EXPECT_EQ(Configuration::credentialOf({}, "x", {}), std::nullopt);
    EXPECT_EQ(Configuration::credentialOf("é", "ü", {}), "Basic w6k6w7w=");
}

TEST(LinkSettings, anUnsetKeyAndTheTextNullAreBothAbsentAndLoggedAsNull) {
    mivora::support::Configuration configuration;
    configuration.addLast(std::make_shared<mivora::support::MapPropertySource>(
        "test", std::map<std::string, std::string, std::less<>>{
                    {"mivora.agent.backend.auth.user", "null"},
                    {"mivora.agent.backend.auth.password", "pw"},
                    {"mivora.agent.sessionId", "null"}}));
    const auto s = Configuration::read(configuration);
    EXPECT_EQ(s.baseUrl, std::nullopt);
    EXPECT_EQ(s.user, std::nullopt);
    EXPECT_EQ(s.password, "pw");
    EXPECT_EQ(s.basic, std::nullopt);
    EXPECT_EQ(s.sessionId, std::nullopt);
    EXPECT_EQ(s.maxScheduleDelay, 120);

    testing_support::LogCapture log;
    BareLink link(s);
    const std::string text = log.text();
    for (const char* line :
         {"info mvrAgentWsClient : null\n", "info \t user/password : null / ****...\n",
          "info \t basic : to define... \n", "info sessionId null n'est pas un UUID valid\n",
          "info connect to null/mvr-agent-backend with\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    EXPECT_TRUE(link.clock.waitTasks(1)) << "a base URL that is not set is retried like a bad one";
}

}  // namespace

namespace {

TEST(LinkSettings, aCredentialCopiedIntoAnotherSettingNeverReachesTheLog) {
    mivora::support::Configuration configuration;
    configuration.addLast(std::make_shared<mivora::support::MapPropertySource>(
        "test", std::map<std::string, std::string, std::less<>>{
                    {"mvr.basic", "dTpzM2NyZXQ="},
                    {"mivora.agent.backend.auth.basic", "${mvr.basic}"},
                    {"mivora.agent.backend.auth.user", "${mvr.basic}"},
                    {"mivora.agent.sessionId", "x-${mvr.basic}\nforged"}}));
    const auto s = Configuration::read(configuration);
    testing_support::LogCapture log;
    BareLink link(s);
    const std::string text = log.text();
    EXPECT_EQ(text.find("dTpzM2NyZXQ="), std::string::npos) << text;
    EXPECT_NE(text.find("info \t user/password : **** / null...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("info sessionId x-****\\nforged n'est pas un UUID valid\n"),
              std::string::npos)
        << text;
}

}  // namespace
