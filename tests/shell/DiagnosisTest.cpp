// The diagnosis: the report's JSON layout, the two card components and the internet check.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/TestSupport.hpp"
#include "agent/diagnosis/MivoraDiagnosisScanner.hpp"
#include "agent/system/MivoraSystrayManager.hpp"
#include "common/EventWaiter.hpp"
#include "common/ScopedProperties.hpp"
#include "cps/Pkcs11CpsFacade.hpp"
#include "cps/TestToken.hpp"
#include "cps/internal/Pkcs11CpsWrapper.hpp"
#include "cps/providers/NoPinProvider.hpp"
#include "desktop/HeadlessDesktop.hpp"
#include "link/LinkFixtures.hpp"
#include "shell/HttpsTestServer.hpp"
#include "support/Configuration.hpp"
#include "support/ProxySelector.hpp"
#include "support/SystemProperties.hpp"
#include "support/SystemPropertySource.hpp"
#include "vitale/ApiLecSimFixture.hpp"
#include "vitale/VitaleFacadeImpl.hpp"
#include "vitale/internal/JNApiLec.hpp"
#include "vitale/providers/NoDialogProvider.hpp"

namespace {

using namespace std::chrono_literals;
using mivora::agent::diagnosis::MivoraDiagnosisScanner;
using mivora::agent::diagnosis::MvrScanReport;
using testing_support::LogCapture;
namespace json = boost::json;

TEST(MvrScanReport, isWrittenInTheSharedMappersPrettyLayout) {
    MvrScanReport r;
    r.version = "1.0.9";
    r.cps.cpsBeanAvailable = true;
    r.cps.cpsReaders = {{1, "Lecteur CPS", true}, {2, "Autre", false}};
    r.vitale.vitaleBeanAvailable = true;
    mivora::vitale::model::CardReaderInfo reader;
    reader.name = "Lecteur Vitale";
    reader.numLecteur = 0;
    r.vitale.vitaleReaders = {{reader}};
    r.vitale.informationApi = mivora::vitale::model::InformationAPI{
        mivora::vitale::model::ApiLecVitale{"6.10", std::nullopt, std::nullopt, std::nullopt},
        std::map<std::string, std::string>{}};
    r.internetOk = true;
    r.system = {{"b", "x"}, {"B", "y"}, {"a", "z"}};
    EXPECT_EQ(MivoraDiagnosisScanner::reportAsString(r), R"({
  "version" : "1.0.9",
  "cps" : {
    "cpsBeanAvailable" : true,
    "cpsReaders" : [ {
      "id" : 1,
      "name" : "Lecteur CPS",
      "cardPresent" : true
    }, {
      "id" : 2,
      "name" : "Autre",
      "cardPresent" : false
    } ],
    "ok" : true
  },
  "vitale" : {
    "vitaleBeanAvailable" : true,
    "vitaleReaders" : [ {
      "name" : "Lecteur Vitale",
      "cardPresent" : false,
      "numLecteur" : 0
    } ],
    "informationApi" : {
      "apiLecVitale" : {
        "version" : "6.10"
      },
      "runningInfos" : { }
    },
    "ok" : true
  },
  "internetOk" : true,
  "system" : {
    "B" : "y",
    "a" : "z",
    "b" : "x"
  }
})");
    MvrScanReport empty;
    empty.version = "'?'";
    empty.cps.cpsReaders.emplace();
    EXPECT_NE(MivoraDiagnosisScanner::reportAsString(empty).find(
                  "\"cps\" : {\n    \"cpsBeanAvailable\" : false,\n    \"cpsReaders\" : [ ],\n"
                  "    \"ok\" : false\n  },"),
              std::string::npos);
}

class Diagnosis : public ::testing::Test {
  protected:
    Diagnosis() : server(ca.certFile, ca.keyFile) {
        cpstest::faults() = {};
        mivora::support::ProxySelector::setDefault(std::nullopt);
        for (const char* file : {"tablebin.hab", "tablebin.lec"})
            std::ofstream(sim.dir() + "/" + file) << "x";
        std::ofstream(sim.dir() + "/api_lec.ini") << "[LECTEUR]\r\nMode=FLIP_FLOP\r\n";
        scenario = {{"readers", json::array{json::object{{"name", "Lecteur Bi-fente"}}}},
                    {"informations", "informations.xml"}};
        server.answer(200, "");
    }
    ~Diagnosis() override { mivora::support::ProxySelector::setDefault(std::nullopt); }

    std::shared_ptr<mivora::cps::CpsFacade> cps() const {
        return std::make_shared<mivora::cps::Pkcs11CpsFacade>(
            std::make_unique<mivora::cps::internal::Pkcs11CpsWrapper>(cpstest::wrappedModule(),
                                                                      "softhsm"),
            std::make_shared<mivora::cps::providers::NoPinProvider>());
    }
    std::shared_ptr<mivora::vitale::VitaleFacade> vitale() {
        sim.scenario(scenario);
        auto facade = std::make_shared<mivora::vitale::VitaleFacadeImpl>(
            std::make_shared<mivora::vitale::internal::JNApiLec>(vitale_test::simLibrary()),
            std::make_shared<mivora::vitale::providers::NoDialogProvider>());
        facade->init(
            {.libFilePath = vitale_test::simLibrary(), .iniFilePath = sim.dir() + "/api_lec.ini"});
        return facade;
    }
    MivoraDiagnosisScanner scanner(std::shared_ptr<mivora::cps::CpsFacade> c,
                                   std::shared_ptr<mivora::vitale::VitaleFacade> v,
                                   std::string url = "") {
        MivoraDiagnosisScanner::Settings settings;
        settings.portalUrl = url.empty() ? server.url("/portail") : url;
        settings.https.caFile = ca.caFile;
        settings.https.connectTimeout = 5s;
        settings.https.readTimeout = 2s;
        return MivoraDiagnosisScanner(
            "1.0.9", [c] { return c; }, [v] { return v; }, settings);
    }

    linktest::TestCa ca;
    shelltest::HttpsTestServer server;
    vitale_test::ApiLecSim sim;
    json::object scenario;
};

TEST_F(Diagnosis, presentComponentsAreReportedWithTheirReaders) {
    auto report = scanner(cps(), vitale()).check();
    EXPECT_EQ(report.version, "1.0.9");
    EXPECT_TRUE(report.cps.cpsBeanAvailable);
    ASSERT_TRUE(report.cps.cpsReaders);
    EXPECT_FALSE(report.cps.cpsReaders->empty());
    EXPECT_TRUE(report.cps.isOk());
    EXPECT_TRUE(report.vitale.isOk());
    ASSERT_TRUE(report.vitale.vitaleReaders);
    EXPECT_EQ(report.vitale.vitaleReaders->at(0).name, "Lecteur Bi-fente");
    ASSERT_TRUE(report.vitale.informationApi);
    EXPECT_TRUE(report.internetOk);
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/portail"});
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(MivoraDiagnosisScanner::statusRows(report), (Rows{{"Version", "1.0.9"},
                                                                {"Connexion internet", "OK"},
                                                                {"Composant CPS", "OK"},
                                                                {"Composant Vitale", "OK"}}));
}

TEST_F(Diagnosis, absentComponentsAreKoWithAnErrorLog) {
    LogCapture log;
    auto report = scanner(nullptr, nullptr).check();
    EXPECT_FALSE(report.cps.cpsBeanAvailable);
    EXPECT_FALSE(report.cps.cpsReaders);
    EXPECT_FALSE(report.vitale.vitaleBeanAvailable);
    EXPECT_FALSE(report.vitale.isOk());
    EXPECT_NE(log.text().find("error No CPS component"), std::string::npos);
    const auto text = MivoraDiagnosisScanner::reportAsString(report);
    EXPECT_EQ(text.find("cpsReaders"), std::string::npos);
    EXPECT_EQ(text.find("filePath"), std::string::npos);
    EXPECT_EQ(text.find("cardInfo"), std::string::npos);
    EXPECT_EQ(MivoraDiagnosisScanner::statusRows(report)[2].second, "KO ou absent");
    EXPECT_EQ(MivoraDiagnosisScanner::statusRows(report)[3].second, "KO ou absent");
}

TEST_F(Diagnosis, failingComponentsKeepWhatTheyGave) {
    cpstest::faults().fail["C_GetSlotList"] = CKR_GENERAL_ERROR;
    scenario["results"] = json::object{{"Lec_InformationsAPI", json::array{nullptr, 2}}};
    auto report = scanner(cps(), vitale()).check();
    EXPECT_FALSE(report.cps.cpsBeanAvailable);
    EXPECT_FALSE(report.cps.cpsReaders);
    EXPECT_FALSE(report.vitale.vitaleBeanAvailable);
    EXPECT_TRUE(report.vitale.vitaleReaders);  // obtained before the failure
    EXPECT_FALSE(report.vitale.informationApi);
}

TEST_F(Diagnosis, aVitaleLibraryWithoutReaderIsStillOk) {
    auto facade = vitale();
    scenario["readers"] = json::array{};
    sim.scenario(scenario);
    auto report = scanner(nullptr, facade).check();
    EXPECT_FALSE(report.vitale.vitaleReaders);
    EXPECT_TRUE(report.vitale.isOk());
}

TEST_F(Diagnosis, anyHttpAnswerCountsAsReachable) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string url;
        bool ok;
    };
    const Case cases[] = {
        {"200", [&] { server.answer(200, "welcome"); }, "", true},
        {"404", [&] { server.answer(404, ""); }, "", true},
        {"500", [&] { server.answer(500, ""); }, "", true},
        {"redirection within https", [&] { server.answer(302, "", server.url("/elsewhere")); }, "",
         true},
        {"refused", [] {}, "https://localhost:" + std::to_string(linktest::freePort()) + "/",
         false},
        {"never answers", [&] { server.mode(shelltest::HttpsTestServer::Mode::Silent); }, "",
         false},
        {"not HTTP", [&] { server.mode(shelltest::HttpsTestServer::Mode::NotHttp); }, "", false},
        {"certificate of another CA", [] {}, "", false},
    };
    for (const auto& c : cases) {
        server.mode(shelltest::HttpsTestServer::Mode::Answer);
        server.answer(200, "");
        c.arrange();
        auto s = scanner(nullptr, nullptr, c.url);
        if (std::string(c.name) == "certificate of another CA") {
            MivoraDiagnosisScanner::Settings settings;
            settings.portalUrl = server.url();
            settings.https.caFile = ca.strangerCertFile;
            s = MivoraDiagnosisScanner("v", {}, {}, settings);
        }
        EXPECT_EQ(s.check().internetOk, c.ok) << c.name;
    }
}

TEST_F(Diagnosis, theInternetCheckGoesThroughTheAgentsProxyOnly) {
    linktest::Tinyproxy proxy;
    ::setenv("https_proxy", "http://127.0.0.1:1", 1);  // never used
    mivora::support::ProxySelector::setDefault(
        mivora::support::HttpProxy{"127.0.0.1", proxy.port()});
    LogCapture log;
    EXPECT_TRUE(scanner(nullptr, nullptr).check().internetOk);
    EXPECT_TRUE(testing_support::eventually([&] { return proxy.connectCount() > 0; }));
    EXPECT_EQ(proxy.connectCount(), 1u);
    EXPECT_NE(log.text().find("debug " + server.url("/portail") + " status is 200"),
              std::string::npos);
    ::unsetenv("https_proxy");
}

TEST_F(Diagnosis, credentialsAndSecretSettingsNeverReachTheReportTheWindowOrTheLog) {
    testing_support::ScopedProperties props;
    props.set("mvr.basic", "dXNlcjpzZWNyZXQ=")
        .set("mivora.agent.backend.auth.password", "s3cret")
        .set("mvr.url", "wss://bob:hunter2@backend.example/x")
        .set("http.proxyPassword", "pr0xy-pw")
        .set("app.client_secret", "cl13nt")
        .set("API.Token", "t0k3n")
        .set("copied", "a dXNlcjpzZWNyZXQ= b")
        .set("plain.setting", "kept");
    mivora::support::Configuration configuration;
    configuration.addLast(std::make_shared<mivora::support::SystemPropertySource>());
    MivoraDiagnosisScanner::Settings settings;
    settings.portalUrl = server.url("/portail");
    settings.https.caFile = ca.caFile;
    settings.withoutCredentials = [&configuration](std::string_view text) {
        return configuration.withoutCredentials(text);
    };
    // As application.version=${mvr.basic} resolves.
    MivoraDiagnosisScanner scanner("dXNlcjpzZWNyZXQ=", {}, {}, settings);

    LogCapture log;
    mivora::desktop::HeadlessDesktop desktop;
    {
        mivora::agent::system::MivoraSystrayManager manager(desktop,
                                                            {.mivoraScanManager = &scanner});
        manager.onMenu(mivora::agent::system::MivoraSystrayManager::Action::Diagnosis);
        ASSERT_TRUE(log.waitFor("DiagnostiquePanel(")) << log.text();
    }
    const auto report = scanner.check();
    const auto text = MivoraDiagnosisScanner::reportAsString(report);
    EXPECT_EQ(MivoraDiagnosisScanner::statusRows(report)[0],
              (std::pair<std::string, std::string>{"Version", "****"}));
    for (const std::string line :
         {R"("version" : "****")", R"("mvr.basic" : "****")",
          R"("mivora.agent.backend.auth.password" : "****")",
          R"("mvr.url" : "wss://backend.example/x")", R"("http.proxyPassword" : "****")",
          R"("app.client_secret" : "****")", R"("API.Token" : "****")", R"("copied" : "a **** b")",
          R"("plain.setting" : "kept")"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- in ---\n" << text;
    // The window's content is logged with the report as shown, after the report is written.
    const auto logged = log.text();
    EXPECT_NE(logged.find("debug DiagnostiquePanel({\n"), std::string::npos) << logged;
    EXPECT_LT(logged.find("debug report complete"), logged.find("debug open diagnostique Panel"));
    EXPECT_LT(logged.find("debug open diagnostique Panel"), logged.find("DiagnostiquePanel("));
    for (const auto* where : {&text, &logged})
        for (const char* secret :
             {"dXNlcjpzZWNyZXQ=", "s3cret", "hunter2", "bob", "pr0xy-pw", "cl13nt", "t0k3n"})
            EXPECT_EQ(where->find(secret), std::string::npos) << secret;
}

}  // namespace
