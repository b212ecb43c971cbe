// The update check against a test HTTPS server and a scripted updater.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent/TestSupport.hpp"
#include "agent/update/I4jConfiguration.hpp"
#include "agent/update/LocalUpdateKit.hpp"
#include "link/LinkFixtures.hpp"
#include "shell/HttpsTestServer.hpp"
#include "support/Process.hpp"

namespace {

using namespace std::chrono_literals;
using mivora::agent::update::compareVersions;
using mivora::agent::update::I4jConfiguration;
using mivora::agent::update::LocalUpdateKit;
using mivora::agent::update::parseUpdateDescriptor;
using mivora::agent::update::UpdateDescriptor;
using mivora::agent::update::UpdateIoError;
using testing_support::LogCapture;
using testing_support::TempDir;

TEST(UpdateDescriptor, versionsCompareNumberByNumber) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {{"1.0.10", "1.0.9", 1}, {"1.0.9", "1.0.9", 0}, {"1.0", "1.0.0", 0},
                          {"1.0.9", "1.1", -1},   {"2", "1.99.99", 1},   {"1.0.9.1", "1.0.9", 1},
                          {"x", "0", -1}};
    for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " " << c.b;
}

TEST(UpdateDescriptor, thePossibleEntryIsTheNewestNewerVersion) {
    UpdateDescriptor d(parseUpdateDescriptor("# published\n1.0.8\n1.0.10\n\n1.1.0\n1.0.9\n"),
                       "1.0.9");
    EXPECT_EQ(d.getEntries().size(), 4u);
    ASSERT_TRUE(d.getPossibleUpdateEntry());
    EXPECT_EQ(d.getPossibleUpdateEntry()->newVersion, "1.1.0");
    EXPECT_FALSE(UpdateDescriptor(parseUpdateDescriptor("1.0.9\n1.0.2\n"), "1.0.9")
                     .getPossibleUpdateEntry());
    for (const char* bad : {"1.0.9 beta\n", "<html>\n", "1..2\n", "run.sh\n"})
        EXPECT_THROW((void)parseUpdateDescriptor(bad), UpdateIoError) << bad;
}

class UpdateCheck : public ::testing::Test {
  protected:
    UpdateCheck() : server(ca.certFile, ca.keyFile) {
        std::filesystem::create_directories(home.path() / ".install4j");
        params("sys.env=test\nsys.updatesUrl=" + server.url("/updates.txt") +
               "\napplication.1116=updater.sh\n");
    }
    void params(const std::string& text) const {
        std::ofstream(home.path() / ".install4j" / "i4jparams.conf") << text;
    }
    // The updater: records that it ran, then does what the test asks.
    void updater(const std::string& body) const {
        auto script = home.path() / "updater.sh";
        std::ofstream(script) << "#!/bin/sh\necho started > " << (home.path() / "ran").string()
                              << "\n"
                              << body << "\n";
        std::filesystem::permissions(script, std::filesystem::perms(0755));
    }
    std::unique_ptr<I4jConfiguration::Launcher> launcher(
        mivora::support::HttpsOptions options = {}) {
        if (!options.caFile) options.caFile = ca.caFile;
        kit = std::make_unique<LocalUpdateKit>("1.0.9", options);
        return I4jConfiguration::i4jLauncher(
            *kit, home.path(),
            [this](auto delay, auto period, auto task) {
                scheduled.push_back({delay, period});
                tasks.push_back(std::move(task));
            },
            [this](int status) { exits.push_back(status); });
    }
    bool ran() const { return std::filesystem::exists(home.path() / "ran"); }

    linktest::TestCa ca;
    shelltest::HttpsTestServer server;
    TempDir home;
    std::unique_ptr<LocalUpdateKit> kit;
    std::vector<std::pair<I4jConfiguration::Duration, I4jConfiguration::Duration>> scheduled;
    std::vector<std::function<void()>> tasks;
    std::vector<int> exits;
};

TEST_F(UpdateCheck, noNewerVersionLogsTheAddressAndAnswersFalse) {
    server.answer(200, "1.0.8\n1.0.9\n");
    updater("");
    auto l = launcher();
    LogCapture log;
    EXPECT_FALSE(l->checkAndForceUpdate());
    const auto text = log.text();
    EXPECT_NE(text.find("info check for update : test\n"), std::string::npos);
    EXPECT_NE(text.find("info find i4jparams.conf in : " + (home.path() / ".install4j").string()),
              std::string::npos);
    EXPECT_NE(text.find("info check for update : " + server.url("/updates.txt")),
              std::string::npos);
    EXPECT_NE(text.find("debug descriptor : 2\n"), std::string::npos);
    EXPECT_NE(text.find("info no need to update"), std::string::npos);
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/updates.txt"});
    EXPECT_FALSE(ran());
}

TEST_F(UpdateCheck, aNewerVersionStartsTheUpdaterWithoutWaitingForIt) {
    server.answer(200, "1.0.10\n");
    const auto gate = (home.path() / "gate").string();
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    updater("read line < " + gate);  // the updater runs until the test opens the gate
    auto l = launcher();
    LogCapture log;
    EXPECT_TRUE(l->checkAndForceUpdate());
    for (int i = 0; i < 500 && !ran(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ran());
    EXPECT_EQ(log.text().find("update finished"), std::string::npos);
    std::ofstream(gate) << "go\n";
    for (int i = 0; i < 500 && log.text().find("update finished") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(log.text().find("info ####### update finished"), std::string::npos);
    EXPECT_TRUE(exits.empty());
}

TEST_F(UpdateCheck, anUpdaterThatCannotStartStillAnswersTrue) {
    server.answer(200, "2.0\n");
    auto l = launcher();  // no updater.sh
    LogCapture log;
    EXPECT_TRUE(l->checkAndForceUpdate());
    EXPECT_NE(log.text().find("warning Cannot run "), std::string::npos);
}

TEST_F(UpdateCheck, failuresAnswerFalseWithAWarning) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        mivora::support::HttpsOptions options;
    };
    const Case cases[] = {
        {"unreachable",
         [&] {
             params("sys.updatesUrl=https://localhost:" + std::to_string(linktest::freePort()) +
                    "/\n");
         },
         {}},
        {"certificate of another CA", [] {}, {.caFile = ca.strangerCertFile}},
        {"oversize descriptor", [&] { server.answer(200, std::string(70000, '1')); }, {}},
        {"not found", [&] { server.answer(404, ""); }, {}},
        {"plain http address", [&] { params("sys.updatesUrl=http://localhost/\n"); }, {}},
        {"no address", [&] { params("sys.env=x\n"); }, {}},
    };
    updater("");
    for (const auto& c : cases) {
        server.answer(200, "9.9\n");
        c.arrange();
        auto l = launcher(c.options);
        LogCapture log;
        EXPECT_FALSE(l->checkAndForceUpdate()) << c.name;
        EXPECT_NE(log.text().find("warning "), std::string::npos) << c.name;
        EXPECT_FALSE(ran()) << c.name;
        params("sys.updatesUrl=" + server.url("/updates.txt") + "\napplication.1116=updater.sh\n");
    }
}

TEST_F(UpdateCheck, theDailyCheckStartsSixtySecondsAfterTheStartThenEveryDay) {
    server.answer(200, "1.0.9\n");
    auto l = launcher();
    EXPECT_TRUE(scheduled.empty());
    LogCapture log;
    l->onContextRefreshed();
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].first, std::chrono::seconds(60));
    EXPECT_EQ(scheduled[0].second, std::chrono::hours(24));
    EXPECT_NE(log.text().find("info schedule spring at fixed rate : PT24H"), std::string::npos);
    EXPECT_NE(log.text().find("info splash screen hide"), std::string::npos);
    EXPECT_EQ(kit->updateSchedule(), mivora::agent::update::UpdateSchedule::DAILY);
    tasks[0]();
    tasks[0]();
    EXPECT_EQ(server.targets().size(), 2u);
}

using UpdateCheckDeathTest = UpdateCheck;

TEST_F(UpdateCheckDeathTest, prepareShutdownFromTheUpdaterEndsTheAgentWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    server.answer(200, "1.0.10\n");
    updater("echo prepareShutdown >&3\nsleep 5");
    EXPECT_EXIT(
        {
            mivora::agent::update::LocalUpdateKit realKit("1.0.9", {.caFile = ca.caFile});
            auto l = I4jConfiguration::i4jLauncher(
                realKit, home.path(), [](auto, auto, auto) {},
                [](int status) { mivora::support::exitProcess(status); });
            mivora::support::setExitHook([] { std::fputs("exit hook ran\n", stderr); });
            (void)l->checkAndForceUpdate();
            std::this_thread::sleep_for(20s);
            std::_Exit(9);
        },
        ::testing::ExitedWithCode(0), "exit hook ran");  // an orderly exit
}

}  // namespace
