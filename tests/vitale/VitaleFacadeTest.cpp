// The Vitale facade against the simulated reading library, with a scripted dialog provider.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "common/LogCapture.hpp"
#include "support/Configuration.hpp"
#include "support/Encoding.hpp"
#include "support/Log.hpp"
#include "vitale/ApiLecSimFixture.hpp"
#include "vitale/NotWellFormedDocuments.hpp"
#include "vitale/VitaleException.hpp"
#include "vitale/VitaleFacadeConfiguration.hpp"
#include "vitale/VitaleFacadeImpl.hpp"
#include "vitale/internal/JNApiLec.hpp"
#include "vitale/providers/CancellingDialogProvider.hpp"
#include "vitale/providers/DialogProviderConsole.hpp"
#include "vitale/providers/NoDialogProvider.hpp"

using namespace mivora::vitale;
using model::Acknowledge;
using model::CardType;
using model::CodeErreur;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

/// Answers from a script and records every question, in order.
class ScriptedDialogs final : public DialogProvider {
  public:
    // Answers to getPin, used up front to back. An empty optional stands for a cancelled entry,
    // and a used-up queue gives the same answer, so a question the test did not foresee ends as a
    // cancellation instead of blocking.
    std::deque<std::optional<std::string>> pins;
    // Answers to waitUserAction: true means "try the card again", false gives up. Once the queue
    // is empty the answer is false, so a test that scripts no waits gets the refusal path.
    std::deque<bool> waits;
    // Unlike the two queues, this answer is not used up: the same index comes back for each
    // question. It counts from zero, so 1 picks the second of two beneficiaries.
    std::optional<std::int32_t> choice = 0;
    // One text per question, built from a short verb, the message and, for waits, the card type.
    // Tests compare the whole list, which checks the wording and also that nothing more was asked.
    // setReaders leaves no entry here.
    std::vector<std::string> asked;
    // Set to true to play a provider that declares it has nobody to ask, without being a
    // NoDialogProvider.
    bool noUser = false;

    [[nodiscard]] bool hasNoUser() const noexcept override { return noUser; }

    std::optional<mivora::support::SecretText> getPin(
        const std::optional<std::string>& message) override {
        asked.push_back("getPin " + message.value_or("<none>"));
        if (pins.empty()) return std::nullopt;
        auto pin = pins.front();
        pins.pop_front();
        if (!pin) return std::nullopt;
        return mivora::support::SecretText(*pin);
    }
    std::optional<std::int32_t> selectBeneficiaire(
        const std::vector<model::data::TAsnBeneficiaire>& listeBenef) override {
        asked.push_back("select " + std::to_string(listeBenef.size()));
        return choice;
    }
    void setReaders(const std::vector<model::CardReaderInfo>&) override {}
    void showError(const std::string& message, CardType) override {
        asked.push_back("error " + message);
    }
    bool waitUserAction(const std::string& message, CardType type) override {
        asked.push_back("wait " + message + " " + std::string(mivora::support::enumName(type)));
        if (waits.empty()) return false;
        bool answer = waits.front();
        waits.pop_front();
        return answer;
    }
};

// Puts the real binding class over the simulated library, so its conversions are exercised too. A
// path that does not exist is accepted at this point; the failure comes out of init, where the
// start-up test expects it.
std::shared_ptr<internal::IApiLec> simCalls(const std::string& path = vitale_test::simLibrary()) {
    return std::make_shared<internal::JNApiLec>(path);
}

// The base scenario: a single reader holding both cards, and a CPS card with state 0, which the
// facade takes as a code not yet active. A read with that card therefore asks for a PIN, and
// "4321" is the one the card accepts. Tests that want no question set the state to 4.
json::object oneReader() {
    return {
        {"readers", json::array{json::object{{"name", "Lecteur Bi-fente"}, {"holds", "both"}}}},
        {"cps",
         json::object{{"civilite", "22"}, {"nom", "DOCTEUR ESSAI"}, {"pin", "4321"}, {"etat", 0}}},
        {"vitale", json::object{{"xml", "card-identification.xml"}}},
        {"informations", "informations.xml"}};
}

// Keeps the simulator, the scripted dialogs and the scenario of one test. A test edits the
// scenario first, then calls start(), which hands it to the simulator and returns an initialised
// facade; the assertions then look at the returned Acknowledge, the questions asked and the logged
// library calls. A scenario changed later reaches the simulator through another start() or an
// explicit sim.scenario().
class VitaleFacadeTest : public testing::Test {
  public:
    // Lays down the files init looks for beside the settings file. Both resources are left empty,
    // so the first detection has something to fill in. The start-up test calls this again by hand
    // to restore files an earlier case removed.
    void SetUp() override {
        for (const char* file : {"tablebin.hab", "tablebin.lec"})
            std::ofstream(sim.dir() + "/" + file) << "x";
        writeIni("[LECTEUR]\r\nMode=CPS_EN_LIGNE\r\nRessource_Vitale=\r\nRessource_CPS=\r\n");
    }

    // Replaces the information document by a minimal one holding just the version element, so that
    // init judges the given text. The value goes in as it is, which lets a test supply something
    // that is no version.
    void version(const std::string& v) {
        scenario["informationsText"] = "<informations><apiLecVitale><version>" + v +
                                       "</version></apiLecVitale></informations>";
    }
    // One card per reader. This differs from the base scenario in more than names: the CPS card is
    // controlled again within the read, and an answer of 21 to the Vitale session opening is no
    // longer accepted.
    void twoReaders() {
        scenario["readers"] = json::array{json::object{{"name", "Lecteur A"}, {"holds", "vitale"}},
                                          json::object{{"name", "Lecteur B"}, {"holds", "cps"}}};
    }
    // Binary mode here and in iniText() keeps the \r\n endings as they are, so tests compare the
    // exact bytes of the file. Opening the stream also empties what was there before.
    void writeIni(const std::string& text) { std::ofstream(ini(), std::ios::binary) << text; }
    [[nodiscard]] std::string ini() const { return sim.dir() + "/api_lec.ini"; }
    [[nodiscard]] std::string iniText() const {
        std::ifstream in(ini(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Without a provider the fixture's own dialogs are used, and they are shared by all facades a
    // test starts: recorded questions add up across starts unless the test clears them.
    std::unique_ptr<VitaleFacadeImpl> start(std::shared_ptr<DialogProvider> provider = nullptr,
                                            VitaleFacadeOptions options = {}) {
        // The scenario has to be in place before init, which already calls the library for its
        // information.
        sim.scenario(scenario);
        auto facade =
            std::make_unique<VitaleFacadeImpl>(simCalls(), provider ? provider : dialogs, options);
        facade->init({.libFilePath = vitale_test::simLibrary(), .iniFilePath = ini()});
        // Drops the calls made by init, so that the counts in a test cover just what the test
        // itself triggers. A second start() likewise begins its counts at zero.
        sim.clearCalls();
        return facade;
    }

    /// The logged calls of one library function.
    [[nodiscard]] std::vector<std::string> calls(const std::string& function) const {
        std::vector<std::string> out;
        // The space after the name matters: without it "Lec_LectureVitale" would also match the
        // lines of "Lec_LectureVitaleDonneesIdentification" and the read counts would be wrong.
        for (const auto& line : sim.calls())
            if (line.starts_with(function + " ")) out.push_back(line);
        return out;
    }
    /// The PINs sent to the card, in order.
    [[nodiscard]] std::vector<std::string> pinsSent() const {
        std::vector<std::string> out;
        for (const auto& line : calls("Lec_ControleCPS")) {
            // Skips the five characters of " pin=" to land on the first digit; the value then runs
            // up to the next space, or to the end of the line if there is none.
            auto at = line.find(" pin=") + 5;
            out.push_back(line.substr(at, line.find(' ', at) - at));
        }
        return out;
    }

    vitale_test::ApiLecSim sim;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    json::object scenario = oneReader();
};

// The message is compared only when one is given; otherwise the code alone decides. A failed
// ASSERT leaves this helper but not the calling test, which goes on with its next statement.
void expectKo(const Acknowledge& ack, std::int32_t code, const std::string& message = {}) {
    ASSERT_EQ(ack.status, Acknowledge::Status::KO);
    ASSERT_TRUE(ack.error && ack.error->codeErreur);
    EXPECT_EQ(ack.error->codeErreur->getCode(), code) << ack.error->message.value_or("");
    if (!message.empty()) {
        EXPECT_EQ(ack.error->message, message);
    }
}

// Looks at the status alone, so a result with warnings passes too. On failure the error's message
// is printed, which usually tells which step went wrong.
void expectOk(const Acknowledge& ack) {
    EXPECT_EQ(ack.status, Acknowledge::Status::OK)
        << (ack.error ? ack.error->message.value_or("") : std::string());
}

// ---------------------------------------------------------------------------------------------
// Start-up

TEST_F(VitaleFacadeTest, startUpChecksLibraryFilesAndVersion) {
    struct Case {
        const char* what;
        // A case may spoil the disk or the scenario through the fixture, or the paths through the
        // second argument.
        std::function<void(VitaleFacadeTest&, VitaleFacadeImpl::LibraryFiles&)> arrange;
        std::optional<std::int32_t> code;  // nothing: the start succeeds
    };
    // A version text that cannot be read gets the same 31 as one that is too old. A refused
    // information call keeps the library's own code, here 3, whereas an answer that arrives but is
    // not readable becomes 18.
    const Case cases[] = {
        {"library missing", [](auto&, auto& c) { c.libFilePath = "/nonexistent/libapilec.so"; },
         30},
        {"settings file missing", [](auto& t, auto&) { fs::remove(t.ini()); }, 32},
        {"both tables missing: the first one counts",
         [](auto& t, auto&) {
             fs::remove(t.sim.dir() + "/tablebin.hab");
             fs::remove(t.sim.dir() + "/tablebin.lec");
         },
         56},
        {"label table missing", [](auto& t, auto&) { fs::remove(t.sim.dir() + "/tablebin.lec"); },
         47},
        {"version 6.0", [](auto& t, auto&) { t.version("6.0"); }, std::nullopt},
        {"version 6.10", [](auto& t, auto&) { t.version("6.10"); }, std::nullopt},
        {"version 5.99", [](auto& t, auto&) { t.version("5.99"); }, 31},
        {"version garbage", [](auto& t, auto&) { t.version("six"); }, 31},
        {"information refused",
         [](auto& t, auto&) {
             t.scenario["results"] = json::object{{"Lec_InformationsAPI", json::array{3}}};
         },
         3},
        {"information unreadable",
         [](auto& t, auto&) { t.scenario["informationsText"] = "<i><oops"; }, 18},
    };
    for (const auto& c : cases) {
        // Earlier cases delete files and alter the scenario, so both are rebuilt before arrange
        // runs. SetUp does not touch the scenario, hence the separate assignment.
        SetUp();
        scenario = oneReader();
        VitaleFacadeImpl::LibraryFiles files{.libFilePath = vitale_test::simLibrary(),
                                             .iniFilePath = ini()};
        c.arrange(*this, files);
        // Comes after arrange, since several cases work by changing the scenario. The facade is
        // built by hand because start() would use the fixed good library path and run init outside
        // the try block.
        sim.scenario(scenario);
        VitaleFacadeImpl facade(simCalls(files.libFilePath), dialogs);
        // Both ways out are checked. A start that succeeds fails the case if a code was expected,
        // and an exception fails it if none was, because a code is not equal to an empty optional.
        try {
            auto info = facade.init(files);
            EXPECT_FALSE(c.code) << c.what;
            ASSERT_TRUE(info.runningInfos) << c.what;
            EXPECT_EQ(info.runningInfos->at(".ini"), sim.dir() + "/api_lec.ini") << c.what;
            EXPECT_TRUE(info.runningInfos->contains("Version lib")) << c.what;
        } catch (const VitaleException& e) {
            EXPECT_EQ(std::optional(e.getCodeRetour()), c.code) << c.what << ": " << e.what();
        }
    }
}

TEST_F(VitaleFacadeTest, aProviderRefusingTheFacadeShowsWhyAndStopsTheBuild) {
    class RefusingProvider final : public DialogProvider {
      public:
        std::vector<std::string> errors;
        std::optional<mivora::support::SecretText> getPin(
            const std::optional<std::string>&) override {
            return {};
        }
        void registerFacade(VitaleFacade&) override {
            // Thrown while the facade registers itself with its provider, which happens in the
            // constructor.
            throw VitaleException("refus", CodeErreur::ERR_LOGICIEL);
        }
        std::optional<std::int32_t> selectBeneficiaire(
            const std::vector<model::data::TAsnBeneficiaire>&) override {
            return {};
        }
        void setReaders(const std::vector<model::CardReaderInfo>&) override {}
        void showError(const std::string& message, CardType type) override {
            errors.push_back(message + " " + std::string(mivora::support::enumName(type)));
        }
        bool waitUserAction(const std::string&, CardType) override { return false; }
    };
    auto provider = std::make_shared<RefusingProvider>();
    // No init is called: building the object is enough to fail. The constructor first shows the
    // error through the same provider that refused, then lets the exception out, so no facade
    // exists afterwards.
    EXPECT_THROW(VitaleFacadeImpl facade(simCalls(), provider), VitaleException);
    EXPECT_EQ(provider->errors,
              std::vector<std::string>{
                  "Erreur, relancez le programme avec un lecteur branché et configuré. VITALE"});
}

TEST_F(VitaleFacadeTest, configurationChoosesTheDialogProviderByItsExactName) {
    struct Case {
        std::optional<std::string> value;
        std::string provider;
    };
    // The name is matched with its case, so "None" is not "none". An absent, empty or unknown
    // value falls back to the popup entry rather than failing.
    const Case cases[] = {{std::nullopt, "DialogProviderPopup"}, {"none", "NoDialogProvider"},
                          {"None", "DialogProviderPopup"},       {"text", "DialogProviderConsole"},
                          {"", "DialogProviderPopup"},           {"swing", "DialogProviderPopup"}};
    sim.scenario(scenario);
    for (const auto& c : cases) {
        // The crypto module path leads nowhere on purpose: the facade must still be built, because
        // a failed preload does not stop the start. The wait count is given as text and has to
        // arrive as the number 3.
        std::map<std::string, std::string, std::less<>> values{
            {"mivora.vitale.libFilePath", vitale_test::simLibrary()},
            {"mivora.vitale.iniFilePath", ini()},
            {"mivora.cps.module.path", "/nonexistent/libcps.so"},
            {"mivora.vitale.maxCardWaits", "3"}};
        // The key is left out altogether for the absent case, which is a different input from a
        // key with an empty value.
        if (c.value) values["mivora.vitale.dialogProvider"] = *c.value;
        mivora::support::Configuration configuration;
        configuration.addLast(std::make_shared<mivora::support::MapPropertySource>("test", values));
        VitaleFacadeConfiguration factory(configuration);
        EXPECT_EQ(factory.options.maxCardWaits, 3);
        EXPECT_EQ(factory.options.activePinPlaceholder, "6283");
        auto facade = factory.vitaleFacade();
        auto& provider = facade->getDialogProvider();
        // The popup choice is recognised by CancellingDialogProvider, the type the factory hands
        // out for it. A type outside the three gives "?", which matches no expected name and so
        // fails the case.
        std::string kind =
            dynamic_cast<providers::NoDialogProvider*>(&provider)        ? "NoDialogProvider"
            : dynamic_cast<providers::DialogProviderConsole*>(&provider) ? "DialogProviderConsole"
            : dynamic_cast<providers::CancellingDialogProvider*>(&provider) ? "DialogProviderPopup"
                                                                            : "?";
        EXPECT_EQ(kind, c.provider) << c.value.value_or("<absent>");
    }
}

TEST(VitaleFacadeOptions, aBlankActiveCodePlaceholderReadsAsTheDefault) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "6283"}, {"", "6283"}, {" \t ", "6283"}, {"1234", "1234"}};
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("<absent>"));
        std::map<std::string, std::string, std::less<>> values;
        // Absent and blank are fed in differently but must end the same: a text of spaces and tabs
        // counts as no placeholder, while "1234" is taken unchanged.
        if (value) values["mivora.vitale.activePinPlaceholder"] = *value;
        mivora::support::Configuration configuration;
        configuration.addLast(std::make_shared<mivora::support::MapPropertySource>("test", values));
        EXPECT_EQ(VitaleFacadeOptions::from(configuration).activePinPlaceholder, expected);
    }
}

// A count beyond an int is kept as the largest one, never wrapped around to a negative count
// (which would give up at once); a negative one is none.
TEST(VitaleFacadeOptions, countsBeyondAnIntAreTheLargestAndNegativeOnesNone) {
    // Why clamping matters: 4294967295 has its low 32 bits all set, so cutting it down to a 32-bit
    // int would give -1, and the largest 64-bit value would do the same. Both have to come out as
    // the largest int.
    const std::pair<std::string, int> cases[] = {
        {"9223372036854775807", std::numeric_limits<int>::max()},
        {"4294967295", std::numeric_limits<int>::max()},
        {"-1", 0},
        {"-9223372036854775808", 0},
        {"7", 7}};
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        mivora::support::Configuration configuration;
        configuration.addLast(std::make_shared<mivora::support::MapPropertySource>(
            "test",
            std::map<std::string, std::string, std::less<>>{{"mivora.vitale.maxCardWaits", value},
                                                            {"mivora.vitale.maxRestarts", value}}));
        // One text feeds both settings, which shows that they go through the same bounds.
        const auto options = VitaleFacadeOptions::from(configuration);
        EXPECT_EQ(options.maxCardWaits, expected);
        EXPECT_EQ(options.maxRestarts, expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Readers and the settings file

TEST_F(VitaleFacadeTest, firstDetectionWritesTheSettingsFileAndKeepsTheList) {
    auto facade = start();
    auto ack = facade->getAvailableReaders();
    expectOk(ack);
    ASSERT_TRUE(ack.cardReaders);
    ASSERT_EQ(ack.cardReaders->size(), 1U);
    // One reader serving both cards changes the mode to FLIP_FLOP and puts its name in both
    // resources. The section line and the \r\n endings have to survive the rewrite.
    EXPECT_EQ(
        iniText(),
        "[LECTEUR]\r\nMode=FLIP_FLOP\r\nRessource_Vitale=Lecteur Bi-fente\r\nRessource_CPS=Lecteur "
        "Bi-fente\r\n");
    // A second detection that finds the same readers must not write at all. Comparing the text
    // would miss a rewrite with identical content, so the file's time is compared instead.
    auto stamp = fs::last_write_time(ini());
    expectOk(facade->getAvailableReaders());
    EXPECT_EQ(fs::last_write_time(ini()), stamp) << "same readers, same file";
}

TEST_F(VitaleFacadeTest, twoReadersNameTheVitaleOneAndTheFreeOne) {
    // The second reader holds no card. The one with the Vitale card gets that resource, and the
    // free one is taken for the CPS card, so the mode stays CPS_EN_LIGNE.
    scenario["readers"] = json::array{json::object{{"name", "Lecteur A"}, {"holds", "vitale"}},
                                      json::object{{"name", "Lecteur B"}}};
    auto facade = start();
    expectOk(facade->getAvailableReaders());
    EXPECT_EQ(iniText(),
              "[LECTEUR]\r\nMode=CPS_EN_LIGNE\r\nRessource_Vitale=Lecteur "
              "A\r\nRessource_CPS=Lecteur B\r\n");
}

TEST_F(VitaleFacadeTest, readerListIsKeptOnlyOnceTheSettingsFileIsWritten) {
    auto facade = start();
    fs::remove(ini());
    // A folder under the file's name makes the rewrite fail whatever rights the test runs with,
    // which removing write permission would not do for a privileged user.
    fs::create_directory(ini());  // cannot be read as a file
    auto ack = facade->getAvailableReaders();
    expectKo(ack, 10, "Impossible de mettre à jour le mode dans " + ini());
    // The detected readers must not be in the result either, as the settings file does not
    // describe them.
    EXPECT_FALSE(ack.cardReaders);
    fs::remove(ini());
    // This file has no section and no resource lines. The update changes the lines it finds and
    // adds none, so only the mode differs afterwards.
    writeIni("Mode=CPS_EN_LIGNE\r\n");
    expectOk(facade->getAvailableReaders());
    // Had the failed detection kept its list, the same readers would now count as unchanged and
    // the file would still say CPS_EN_LIGNE.
    EXPECT_EQ(iniText(), "Mode=FLIP_FLOP\r\n") << "the failed list counts as a change again";
}

// The settings file's folder comes from the configuration, which a launch URL may set: the
// cause of a failed rewrite is logged with its name escaped, so that the name forges no log line.
TEST_F(VitaleFacadeTest, aSettingsFileThatCannotBeWrittenIsLoggedWithItsNameEscaped) {
    testing_support::LogCapture logged;
    // Holds a line break, which would begin a new log line, and an escape character, which a
    // terminal would obey. Both are legal in a folder name on Linux.
    const std::string folder = sim.dir() + "/api\nERROR forged\x1b[2J";
    fs::create_directory(folder);
    // init looks for the two tables beside the settings file, so they have to move with it or the
    // start would already fail with 56.
    for (const char* file : {"tablebin.hab", "tablebin.lec", "api_lec.ini"})
        fs::copy_file(sim.dir() + "/" + file, folder + "/" + file);
    const std::string named = folder + "/api_lec.ini";
    sim.scenario(scenario);
    VitaleFacadeImpl facade(simCalls(), dialogs, {});
    facade.init({.libFilePath = vitale_test::simLibrary(), .iniFilePath = named});
    fs::remove(named);
    fs::create_directory(named);  // cannot be read as a file
    // The message in the result carries the path as given; the escaping applies to the log alone.
    // The next checks therefore look for the escaped spelling in the log and for the absence of
    // both raw characters.
    expectKo(facade.getAvailableReaders(), 10, "Impossible de mettre à jour le mode dans " + named);
    EXPECT_TRUE(logged.contains("/api\\nERROR forged\\x1b[2J/api_lec.ini is not a file"))
        << logged.text();
    EXPECT_FALSE(logged.contains("\nERROR forged")) << logged.text();
    EXPECT_FALSE(logged.contains("\x1b")) << logged.text();
}

TEST_F(VitaleFacadeTest, readerNamesThatWouldBreakTheSettingsFileAreRefused) {
    // Written as it is, this name would end its line early and add a second Mode line to the
    // settings file.
    scenario["readers"] =
        json::array{json::object{{"name", "Lecteur\r\nMode=X"}, {"holds", "both"}}};
    auto facade = start();
    expectKo(facade->getAvailableReaders(), 10);
    // The text is byte for byte what SetUp wrote, so the refusal comes before anything is written.
    EXPECT_EQ(iniText(),
              "[LECTEUR]\r\nMode=CPS_EN_LIGNE\r\nRessource_Vitale=\r\nRessource_CPS=\r\n");
}

TEST_F(VitaleFacadeTest, detectionFailuresAreKoResults) {
    struct Case {
        json::value results;
        std::optional<int> readerCount;
        std::int32_t code;
    };
    // A 104 is a mere warning elsewhere, but when listing the readers it ends the detection as a
    // failure. The null entry scripts no result: the call succeeds, reports zero readers, and the
    // facade answers with its own 4163.
    for (const auto& c : {Case{json::array{20}, std::nullopt, 20},
                          Case{json::array{104}, std::nullopt, 104}, Case{nullptr, 0, 4163}}) {
        // Starts again from the base, otherwise the scripted result of the previous case would
        // still apply.
        scenario = oneReader();
        if (!c.results.is_null())
            scenario["results"] = json::object{{"Lec_ListeLecteurs", c.results}};
        if (c.readerCount) scenario["readerCount"] = *c.readerCount;
        auto facade = start();
        expectKo(facade->getAvailableReaders(), c.code);
    }
}

TEST_F(VitaleFacadeTest, libraryTextsThatAreNotUtf8EnterTheResultDecoded) {
    // "Lecteur é" and "MÉDECIN" in ISO-8859-1, as a library may write them.
    scenario["readers"] =
        json::array{json::object{{"nameHex", "4C65637465757220E9"}, {"holds", "both"}}};
    scenario["cps"].as_object()["nomHex"] = "4DC9444543494E";
    // State 4 means the code is already active, so the placeholder is sent and the empty dialog
    // script is enough.
    scenario["cps"].as_object()["etat"] = 4;
    scenario["dictionary"] = json::object{{"1", json::object{{"01", "RÉGIME GÉNÉRAL"}}}};
    auto facade = start();
    auto ack = facade->readVitale(false);
    expectOk(ack);
    // The UTF-8 form of the replacement character U+FFFD. One stands in for each byte that cannot
    // be decoded: E9 at the end of the reader's name, and C9 between "M" and "DECIN".
    const std::string bad = "\xEF\xBF\xBD";
    ASSERT_TRUE(ack.cardReaders && ack.cardCps);
    EXPECT_EQ(ack.cardReaders->front().name, "Lecteur " + bad);
    EXPECT_EQ(ack.cardCps->nomPatronymique, "M" + bad + "DECIN");
    // A stray byte anywhere in the result would make its JSON invalid, so the whole result is
    // checked and not just the two names above.
    EXPECT_TRUE(mivora::support::isValidUtf8(mivora::support::toJsonText(ack)));
    ASSERT_EQ(calls("Lec_InitLecteurs").size(), 1U);
    EXPECT_NE(calls("Lec_InitLecteurs").front().find("vitale=Lecteur\\x20\\xE9 "),
              std::string::npos)
        << "the reader goes back to the library as its own bytes";
}

// ---------------------------------------------------------------------------------------------
// Card reads

TEST_F(VitaleFacadeTest, oneBeneficiaryIsTakenWithoutAskingOrReadingAgain) {
    auto facade = start();
    // The argument asks for a beneficiary to be chosen. With a single one there is nothing to ask,
    // index 0 is taken, and the second read that confirms a choice is left out.
    auto ack = facade->readVitaleWithoutCps(true);
    expectOk(ack);
    EXPECT_EQ(ack.beneficiaireSelected, 0);
    ASSERT_TRUE(ack.cardVitale && ack.cardVitale->data && ack.cardVitale->data->tech);
    EXPECT_EQ(ack.cardVitale->data->tech->numSerie, "SIM0000000001");
    EXPECT_FALSE(ack.cardCps);
    EXPECT_TRUE(dialogs->asked.empty());
    EXPECT_EQ(calls("Lec_LectureVitale").size(), 1U);
    // The read is passed 0 as its CPS session: in this mode no such session is opened.
    EXPECT_NE(calls("Lec_LectureVitale").front().find(" cps=0 "), std::string::npos);
}

TEST_F(VitaleFacadeTest, aChosenBeneficiaryIsCheckedAgainstASecondRead) {
    scenario["vitale"].as_object()["xml"] = "facade-two-beneficiaries.xml";
    auto facade = start();
    dialogs->choice = 1;
    auto ack = facade->readVitaleWithoutCps(true);
    expectOk(ack);
    EXPECT_EQ(ack.beneficiaireSelected, 1);
    EXPECT_EQ(dialogs->asked, std::vector<std::string>{"select 2"});
    // The user may take a while to choose, so the card is read a second time to make sure it is
    // still the same one. One read is for the list, one for the check.
    EXPECT_EQ(calls("Lec_LectureVitale").size(), 2U);
}

TEST_F(VitaleFacadeTest, aCardSwappedDuringTheChoiceEndsKoWithoutTheCard) {
    scenario["vitale"].as_object()["xml"] = "facade-two-beneficiaries.xml";
    // The first identification read triggers the swap, so the list offered comes from one card and
    // the check that follows the choice finds another.
    scenario["vitale"].as_object()["swapXml"] = "facade-other-card.xml";
    scenario["triggers"] = json::array{json::object{
        {"on", "Lec_LectureVitaleDonneesIdentification"}, {"call", 1}, {"do", "swapVitale"}}};
    auto facade = start();
    dialogs->choice = 1;
    auto ack = facade->readVitaleDonneesIdentification(true);
    expectKo(ack, 110, VitaleException::messageOf(CodeErreur::ERR_CARTE_NON_CONCORDANTE));
    // The card is taken out of the result, so a caller cannot use data from a card that is no
    // longer there. The chosen index stays.
    EXPECT_FALSE(ack.cardVitale);
    EXPECT_EQ(ack.beneficiaireSelected, 1);
    EXPECT_EQ(calls("Lec_LectureVitale").size(), 1U) << "the check is a full read";
}

TEST_F(VitaleFacadeTest, cardOutcomes) {
    struct Case {
        const char* what;
        std::function<void(json::object&)> arrange;
        std::function<void(const Acknowledge&)> check;
        // True asks for a beneficiary choice; the default reads the card without one.
        bool select = false;
    };
    // value() throws on an empty optional, so a missing card, data or technical part ends the test
    // with an exception instead of reading something undefined.
    auto tech = [](const Acknowledge& ack) {
        return ack.cardVitale.value().data.value().tech.value();
    };
    // The test card state is compared as a whole and not as a bit: 4097 is 4096 + 1 and has that
    // bit set, yet it must not count as a test card.
    const Case cases[] = {
        {"test card", [](auto& s) { s["vitale"].as_object()["etat"] = 4096; },
         [&](const Acknowledge& ack) { EXPECT_TRUE(tech(ack).carteDeTest); }},
        {"not quite a test card", [](auto& s) { s["vitale"].as_object()["etat"] = 4097; },
         [&](const Acknowledge& ack) { EXPECT_FALSE(tech(ack).carteDeTest); }},
        {"a warning on the way",
         [](auto& s) {
             // The warning comes from an earlier step than the read, and must still be found in
             // the final result.
             s["results"] = json::object{{"Lec_IntroductionMstVitale", json::array{104}}};
         },
         [](const Acknowledge& ack) {
             EXPECT_EQ(ack.status, Acknowledge::Status::OK);
             EXPECT_EQ(ack.codeWarnings, std::vector{CodeErreur::WAR_DONNEES_ADM});
         }},
        {"a read answered 104 with its document",
         [](auto& s) {
             // Here the scripted code comes together with the document, so the facade has to note
             // the warning and go on to parse what it was given.
             s["results"] =
                 json::object{{"Lec_LectureVitale",
                               json::array{json::object{{"result", 104}, {"output", true}}}}};
         },
         [&](const Acknowledge& ack) {
             expectOk(ack);
             EXPECT_EQ(ack.codeWarnings, std::vector{CodeErreur::WAR_DONNEES_ADM});
             EXPECT_EQ(tech(ack).numSerie, "SIM0000000001");
         }},
        {"a document size beyond the area, cut to it",
         [](auto& s) {
             // The size is what the library reports, not the length of the text. It is capped at
             // the area so that the facade does not read past its end; the card's document is
             // shorter and still parses.
             s["sizes"] = json::object{{"Lec_LectureVitale", json::array{100001}}};
         },
         [&](const Acknowledge& ack) { EXPECT_EQ(tech(ack).numSerie, "SIM0000000001"); }},
        {"a document size that cuts the document short",
         [](auto& s) {
             // With 40 bytes the document stops before its closing tags, so it fails like
             // malformed data and is not accepted as a partial card.
             s["sizes"] = json::object{{"Lec_LectureVitale", json::array{40}}};
         },
         [](const Acknowledge& ack) {
             expectKo(ack, 10, "Impossible de lire le flux XML de la carte vitale");
         }},
        {"malformed card data",
         [](auto& s) { s["vitale"].as_object()["xml"] = "facade-malformed.xml"; },
         [](const Acknowledge& ack) {
             expectKo(ack, 10, "Impossible de lire le flux XML de la carte vitale");
         }},
        {"a card centre without a scheme",
         [this](auto& s) {
             // The beneficiary has a card centre but no codeRegime. The label of the centre is
             // looked up by scheme, so without it there is no key, and the message names both
             // fields.
             const auto card = sim.dir() + "/no-scheme.xml";
             std::ofstream(card, std::ios::binary)
                 << "<d><listeBenef><b><amo><centreCarte>5678</centreCarte></amo></b></listeBenef>"
                    "<tech><numSerie>1</numSerie></tech></d>";
             s["vitale"].as_object()["xml"] = card;
         },
         [](const Acknowledge& ack) {
             expectKo(ack, 10, "codeRegime absent: no key for centreCarteLibelle");
         }},
        {"no technical part",
         [](auto& s) { s["vitale"].as_object()["xml"] = "facade-no-tech.xml"; },
         [&](const Acknowledge& ack) { EXPECT_EQ(tech(ack), model::data::TAsnInfosTechniques{}); }},
        {"no beneficiary list, no choice",
         [](auto& s) { s["vitale"].as_object()["xml"] = "facade-no-beneficiary.xml"; },
         [](const Acknowledge& ack) { EXPECT_EQ(ack.beneficiaireSelected, 0); }},
        {"no beneficiary list, a choice asked",
         [](auto& s) { s["vitale"].as_object()["xml"] = "facade-no-beneficiary.xml"; },
         [](const Acknowledge& ack) { expectKo(ack, 10); }, true},
        {"card read refused",
         [](auto& s) {
             // The readers were detected before the card was read, so they remain in the failed
             // result, next to the library's own code.
             s["results"] = json::object{{"Lec_LectureVitale", json::array{39}}};
         },
         [](const Acknowledge& ack) {
             expectKo(ack, 39);
             EXPECT_TRUE(ack.cardReaders) << "what was gathered stays";
         }},
        {"session lost at the card",
         [](auto& s) {
             // At this step a lost session is reported as 1, not as the library's 26. The CPS
             // introduction behaves differently and restarts its session.
             s["results"] = json::object{{"Lec_IntroductionMstVitale", json::array{26}}};
         },
         [](const Acknowledge& ack) { expectKo(ack, 1); }},
    };
    for (const auto& c : cases) {
        scenario = oneReader();
        c.arrange(scenario);
        auto facade = start();
        SCOPED_TRACE(c.what);
        c.check(facade->readVitaleWithoutCps(c.select));
    }
}

// As the library hands them over: the card's bytes as it counts them, its information as text.
TEST_F(VitaleFacadeTest, documentsThatAreNotWellFormedXmlAreRefused) {
    auto card = sim.dir() + "/card.xml";
    for (const auto& c : vitale_test::notWellFormedDocuments()) {
        SCOPED_TRACE(c.what);
        // Each malformed document has a well-formed twin that must pass, which shows that the
        // defect itself causes the refusal and not something else in the text.
        for (const auto* doc : {&c.bad, &c.good}) {
            const bool bad = doc == &c.bad;
            // The same path is used for all documents, so the file is emptied first; leftovers of
            // a longer one would change the outcome.
            std::ofstream(card, std::ios::binary | std::ios::trunc) << *doc;
            scenario = oneReader();
            scenario["vitale"].as_object()["xml"] = card;
            auto ack = start()->readVitaleDonneesIdentification(false);
            if (bad)
                expectKo(ack, 10, "Impossible de lire le flux XML de la carte vitale");
            else
                expectOk(ack);

            // The same text now serves as the library's information. start() cannot be used for
            // this, because init is expected to throw for the bad one.
            scenario["informationsText"] = *doc;
            sim.scenario(scenario);
            VitaleFacadeImpl facade(simCalls(), dialogs);
            try {
                (void)facade.init({.libFilePath = vitale_test::simLibrary(), .iniFilePath = ini()});
                EXPECT_FALSE(bad);
            } catch (const VitaleException& e) {
                EXPECT_TRUE(bad) << e.what();
                // Malformed information fails with 18, while a malformed card gives 10: the two
                // documents are read at different stages, and the code tells which one failed.
                EXPECT_EQ(e.getCodeRetour(), 18);
                EXPECT_STRNE(e.what(), "");
            }
        }
    }
}

TEST_F(VitaleFacadeTest, aMissingVitaleCardIsWaitedForThenRefused) {
    scenario["vitale"].as_object()["inserted"] = false;
    // The card goes in after the first introduction has failed. The user is asked once, answers
    // true, and the second introduction finds the card.
    scenario["triggers"] = json::array{
        json::object{{"on", "Lec_IntroductionMstVitale"}, {"call", 1}, {"do", "insertVitale"}}};
    auto facade = start();
    dialogs->waits = {true};
    expectOk(facade->readVitaleWithoutCps());
    EXPECT_EQ(dialogs->asked,
              std::vector<std::string>{
                  "wait Veuillez insérer votre carte Vitale dans le lecteur VITALE"});

    scenario["triggers"] = json::array{};
    // No card arrives any more and the script of waits is used up, so the wait is answered false
    // and the refusal text is returned.
    auto refused = start();
    expectKo(refused->readVitaleWithoutCps(), 11, "Carte vitale non insérée");
    // With nobody to ask, the request to insert the card becomes the error message itself, so the
    // caller can show it.
    auto unattended = start(std::make_shared<providers::NoDialogProvider>());
    expectKo(unattended->readVitaleWithoutCps(), 11,
             "Veuillez insérer votre carte Vitale dans le lecteur");
}

TEST_F(VitaleFacadeTest, everyWaitForACardIsBounded) {
    scenario["vitale"].as_object()["inserted"] = false;
    auto facade = start(nullptr, VitaleFacadeOptions{.maxCardWaits = 3});
    // A hundred consenting answers, far more than the limit, so that the count of waits is what
    // ends the read and not the script.
    dialogs->waits = std::deque<bool>(100, true);
    expectKo(facade->readVitaleWithoutCps(), 25);
    EXPECT_EQ(dialogs->asked.size(), 3U);
    // With a limit of 3 there is one introduction at the start and one after each wait, hence 1 +
    // 3 = 4. The third retry fails too and the read ends with 25.
    EXPECT_EQ(calls("Lec_IntroductionMstVitale").size(), 4U);
}

// ---------------------------------------------------------------------------------------------
// Sessions and the CPS control

TEST_F(VitaleFacadeTest, inactiveCpsCodeIsAskedOnceAndItsStateKeptWithOneReader) {
    auto facade = start();
    dialogs->pins = {"4321"};
    auto ack = facade->readVitale(false);
    expectOk(ack);
    ASSERT_TRUE(ack.cardCps);
    EXPECT_EQ(ack.cardCps->nomPatronymique, "DOCTEUR ESSAI");
    EXPECT_EQ(ack.cardCps->typeCarte, CardType::CPS);
    EXPECT_EQ(ack.cardCps->nbCodeIncorrect, 0);
    // One question is enough even though the card is introduced twice, and its message is absent
    // because no try has been lost yet.
    EXPECT_EQ(dialogs->asked, std::vector<std::string>{"getPin <none>"});
    EXPECT_EQ(pinsSent(), std::vector<std::string>{"4321"});

    dialogs->asked.clear();
    // The PIN script is empty by now, so any further question would be taken as a cancellation and
    // fail this read.
    auto again = facade->readVitale(false);
    expectOk(again);
    EXPECT_EQ(again.cardCps, ack.cardCps);
    EXPECT_TRUE(dialogs->asked.empty()) << "the kept card state stands in";
    // The count covers both reads: two introductions in the first, none in the second.
    EXPECT_EQ(calls("Lec_IntroductionMstCPS").size(), 2U)
        << "introduced twice: its code was inactive";
}

TEST_F(VitaleFacadeTest, twoReadersControlTheCpsCardAgainInTheRead) {
    twoReaders();
    auto facade = start();
    // Two answers are needed: one for the control before the read and one for the control repeated
    // within it. With a single reader the first is enough.
    dialogs->pins = {"4321", "4321"};
    expectOk(facade->readVitale(false));
    EXPECT_EQ(dialogs->asked, (std::vector<std::string>{"getPin <none>", "getPin <none>"}));
    EXPECT_EQ(calls("Lec_InitLecteurs").size(), 1U);
    // Names are logged with the space as \x20, so one field stays one word. The readers are
    // initialised once, with each card's name in its own place.
    EXPECT_NE(calls("Lec_InitLecteurs").front().find("vitale=Lecteur\\x20A cps=Lecteur\\x20B"),
              std::string::npos)
        << calls("Lec_InitLecteurs").front();
}

TEST_F(VitaleFacadeTest, wrongPinIsAskedAgainWithTheTriesLeft) {
    auto facade = start();
    // Counting starts at three tries, so one refusal leaves 3 - 1 = 2.
    dialogs->pins = {"0000", "4321"};
    expectOk(facade->readVitale(false));
    EXPECT_EQ(dialogs->asked,
              (std::vector<std::string>{"getPin <none>",
                                        "getPin Code pin invalide, il vous reste 2 essai(s)"}));
    EXPECT_EQ(pinsSent(), (std::vector<std::string>{"0000", "4321"}));
}

TEST_F(VitaleFacadeTest, theTriesLeftNeverGoBelowZero) {
    auto facade = start();
    // Four refusals bring the count from 3 to 2, 1, 0 and again 0, where plain subtraction would
    // show -1. The simulated card still takes the right PIN after that, so the loop goes on until
    // it is given.
    dialogs->pins = {"0000", "0000", "0000", "0000", "4321"};
    expectOk(facade->readVitale(false));
    EXPECT_EQ(dialogs->asked,
              (std::vector<std::string>{"getPin <none>",
                                        "getPin Code pin invalide, il vous reste 2 essai(s)",
                                        "getPin Code pin invalide, il vous reste 1 essai(s)",
                                        "getPin Code pin invalide, il vous reste 0 essai(s)",
                                        "getPin Code pin invalide, il vous reste 0 essai(s)"}));
}

TEST_F(VitaleFacadeTest, cancelledPinFailsAndTheTriesLeftAreRemembered) {
    auto facade = start();
    // The second question is cancelled. That ends the read with 41 at once and costs no further
    // try.
    dialogs->pins = {"0000", std::nullopt};
    expectKo(facade->readVitale(false), 41, "Code pin non renseigné");
    dialogs->asked.clear();
    dialogs->pins = {std::nullopt};
    expectKo(facade->readVitale(false), 41);
    // The facade keeps the count between reads, so the first question already mentions it. The
    // words about an invalid PIN are missing because nothing has been refused in this read.
    EXPECT_EQ(dialogs->asked, std::vector<std::string>{"getPin Il vous reste 2 essai(s)"});
}

TEST_F(VitaleFacadeTest, activeCodeGetsThePlaceholderButNeverAfterARefusal) {
    scenario["cps"].as_object()["etat"] = 4;
    // Refuses just the first control; later ones are answered by the card's own PIN. This makes
    // the placeholder fail although the code is active.
    scenario["results"] = json::object{{"Lec_ControleCPS", json::array{41}}};
    auto facade = start(nullptr, VitaleFacadeOptions{.activePinPlaceholder = "9876"});
    dialogs->pins = {"4321"};
    expectOk(facade->readVitale(false));
    // After the refusal the placeholder is not sent again: the user is asked, and that answer goes
    // to the card.
    EXPECT_EQ(pinsSent(), (std::vector<std::string>{"9876", "4321"}));
    // Still three tries: the refused placeholder was not typed by the user and is not counted
    // against them.
    EXPECT_EQ(dialogs->asked,
              std::vector<std::string>{"getPin Code pin invalide, il vous reste 3 essai(s)"});
}

TEST_F(VitaleFacadeTest, withoutDialogsTheGivenPinIsUsedAndARefusedOneIsNeverResent) {
    auto none = std::make_shared<providers::NoDialogProvider>();
    auto facade = start(none);
    // Without a given PIN the read fails before the card is asked to check anything, so no try is
    // spent.
    expectKo(facade->readVitale(false), 41, "Code pin non renseigné");
    EXPECT_TRUE(pinsSent().empty());

    facade->setPin("0000");
    expectKo(facade->readVitale(false), 41);
    // The same PIN has already been refused, so this read fails without sending it. Sending it
    // again would use up another try on the card.
    expectKo(facade->readVitale(false), 41);
    EXPECT_EQ(pinsSent(), std::vector<std::string>{"0000"});

    // Setting a PIN lifts the earlier refusal, and the next read sends the new one.
    facade->setPin("4321");
    expectOk(facade->readVitale(false));
}

// Declared by the provider, whatever its type.
TEST_F(VitaleFacadeTest, aProviderWithNoUserIsAnsweredWithTheGivenPinAndNeverAsked) {
    dialogs->noUser = true;
    // A wrong PIN left here as bait: if the facade asked the dialogs, it would be taken from the
    // queue and sent in place of the given one.
    dialogs->pins = {"0000"};
    auto facade = start();
    facade->setPin("4321");
    expectOk(facade->readVitale(false));
    EXPECT_EQ(pinsSent(), std::vector<std::string>{"4321"});
    EXPECT_EQ(dialogs->pins.size(), 1U) << "the provider was asked for a PIN";
}

TEST_F(VitaleFacadeTest, placeholderAndPinsNeverReachTheLog) {
    // Created before start(), so the lines logged while the facade is built and initialised are
    // captured as well.
    testing_support::LogCapture logged;
    twoReaders();
    scenario["cps"].as_object()["etat"] = 4;
    scenario["results"] = json::object{{"Lec_ControleCPS", json::array{41}}};
    auto facade = start();
    dialogs->pins = {"4321"};
    expectOk(facade->readVitale(false));
    // With two readers the control runs twice. The first round sends the placeholder, which the
    // script refuses, then the typed PIN; the control within the read begins with the placeholder
    // again.
    EXPECT_EQ(pinsSent(), (std::vector<std::string>{"6283", "4321", "6283"}));
    // Shows that the control did write to the log; without this line the two checks below would
    // also pass on an empty capture.
    EXPECT_TRUE(logged.contains("controleCPS()"));
    EXPECT_FALSE(logged.contains("6283"));
    EXPECT_FALSE(logged.contains("4321"));
}

TEST_F(VitaleFacadeTest, missingCpsCardIsWaitedFor) {
    scenario["cps"].as_object()["inserted"] = false;
    scenario["cps"].as_object()["etat"] = 4;
    // Without a card the state reads as an inactive code, so each try introduces the card twice.
    scenario["triggers"] = json::array{
        json::object{{"on", "Lec_IntroductionMstCPS"}, {"call", 2}, {"do", "insertCps"}}};
    auto facade = start();
    // The first try uses introductions 1 and 2, and the card goes in after the second. One wait is
    // therefore asked and answered, and the next try finds the card.
    dialogs->waits = {true};
    expectOk(facade->readVitale(false));
    EXPECT_EQ(dialogs->asked, std::vector<std::string>{
                                  "wait Veuillez insérer votre carte CPS dans le lecteur CPS"});

    scenario["triggers"] = json::array{};
    auto refused = start();
    // Nothing inserts the card now and no answer is left, so the wait is declined and the read
    // gives up.
    expectKo(refused->readVitale(false), 11, "Carte CPS non insérée");
}

TEST_F(VitaleFacadeTest, lostCpsSessionIsRestartedAFewTimesOnly) {
    scenario["cps"].as_object()["etat"] = 4;
    // These four answers cost two restarts, which makes three openings in all before the
    // introduction succeeds.
    scenario["results"] = json::object{{"Lec_IntroductionMstCPS", json::array{26, 26, 17, 17}}};
    auto facade = start();
    expectOk(facade->readVitale(false));
    EXPECT_EQ(calls("Lec_OuvertureSessionCPS").size(), 3U);

    json::array always;
    // More refusals than the facade has attempts for, so the limit on restarts ends the read and
    // not the end of the script. The last library code, 26, is what the caller sees.
    for (int i = 0; i < 50; ++i) always.push_back(26);
    scenario["results"] = json::object{{"Lec_IntroductionMstCPS", always}};
    auto lost = start();
    expectKo(lost->readVitale(false), 26);
    // Counts this facade alone, as start() cleared the calls of the one before.
    EXPECT_EQ(calls("Lec_OuvertureSessionCPS").size(), 5U) << "the first opening and four restarts";
}

TEST_F(VitaleFacadeTest, aSessionOpeningAnsweredWithAWarningStillOpensIt) {
    scenario["cps"].as_object()["etat"] = 4;
    // Builds an answer that gives both a code and the call's output, here the number of the opened
    // session. Codes above 100 are warnings, so that number has to be kept and used.
    auto withOutput = [](int result) {
        return json::array{json::object{{"result", result}, {"output", true}}};
    };
    scenario["results"] = json::object{{"Lec_OuvertureSessionCPS", withOutput(103)},
                                       {"Lec_OuvertureSessionVitale", withOutput(103)}};
    auto facade = start();
    auto ack = facade->readVitale(false);
    expectOk(ack);
    // One entry for each of the two openings; equal warnings are not merged.
    EXPECT_EQ(ack.codeWarnings, std::vector(2, CodeErreur::WAR_VERSION_APICPS));
    ASSERT_EQ(calls("Lec_LectureVitale").size(), 1U);
    // The CPS session is opened first and gets 1, the Vitale session gets 2. Seeing both in the
    // read shows that the numbers returned with the warnings were used.
    EXPECT_NE(calls("Lec_LectureVitale").front().find(" vitale=2 cps=1 "), std::string::npos)
        << calls("Lec_LectureVitale").front();
}

TEST_F(VitaleFacadeTest, oneReaderReadsTheVitaleCardInTheCpsSessionWhenTheLibraryShares) {
    scenario["cps"].as_object()["etat"] = 4;
    // Makes the library refuse a separate Vitale session with 21 while the CPS one is open.
    scenario["sharedSession"] = true;
    auto facade = start();
    auto ack = facade->readVitale(false);
    expectOk(ack);
    EXPECT_TRUE(ack.codeWarnings.empty());
    ASSERT_EQ(calls("Lec_OuvertureSessionVitale").size(), 1U);
    EXPECT_NE(calls("Lec_OuvertureSessionVitale").front().find(" result=21"), std::string::npos);
    ASSERT_EQ(calls("Lec_LectureVitale").size(), 1U);
    // Both arguments are 1: the CPS session stands in for the Vitale one. The 21 is taken as that
    // signal, leaving neither a failure nor a warning.
    EXPECT_NE(calls("Lec_LectureVitale").front().find(" vitale=1 cps=1 "), std::string::npos)
        << calls("Lec_LectureVitale").front();
    expectOk(facade->readVitale(false));
    EXPECT_EQ(calls("Lec_OuvertureSessionVitale").size(), 1U) << "the shared session stays open";

    facade->close();
    // The sharing does not make close() end the CPS session twice.
    EXPECT_EQ(calls("Lec_FermetureSessionCPS").size(), 1U);

    // The library still answers 21, but the cards are now in different readers and one session
    // cannot serve both.
    twoReaders();
    auto separate = start();
    // With two readers the library's 21 is a failure.
    expectKo(separate->readVitale(false), 21);
}

TEST_F(VitaleFacadeTest, closeEndsOpenSessionsOnlyAndReadsReopenThem) {
    scenario["cps"].as_object()["etat"] = 4;
    auto facade = start();
    expectOk(facade->readVitale(false));
    facade->close();
    // The second call finds no open session and does nothing, which is why each closing is counted
    // once below.
    facade->close();
    EXPECT_EQ(calls("Lec_FermetureSessionCPS").size(), 1U);
    EXPECT_EQ(calls("Lec_FermetureSessionVitale").size(), 1U);
    expectOk(facade->readVitale(false));
    // One opening for the read before close() and one after: closing does not make the facade
    // unusable.
    EXPECT_EQ(calls("Lec_OuvertureSessionVitale").size(), 2U);
}

TEST_F(VitaleFacadeTest, closeAndDiagnosisMayRunBesideARead) {
    scenario["cps"].as_object()["etat"] = 4;
    // The short delays keep the read inside the library longer, which gives the other thread a
    // chance to close a session in the middle of it.
    scenario["delayMs"] = json::object{{"Lec_LectureVitale", 1}, {"Lec_IntroductionMstCPS", 1}};
    auto facade = start();
    std::atomic<bool> done{false};
    // Calls close, the detection and the diagnosis over and over on the same facade while this
    // thread reads. All of them share the facade's sessions and reader list.
    std::thread other([&] {
        while (!done) {
            facade->close();
            (void)facade->getAvailableReaders();
            (void)facade->getInformationsAPI();
        }
    });
    for (int i = 0; i < 20; ++i) {
        auto ack = facade->readVitale(false);
        if (ack.status == Acknowledge::Status::OK) continue;
        // Only the sessions closed under the read may fail it: the library no longer knows the
        // session (26), or the Vitale introduction ends the read as a library fault (1).
        ASSERT_TRUE(ack.error && ack.error->codeErreur);
        const auto code = ack.error->codeErreur->getCode();
        EXPECT_TRUE(code == 26 || code == 1) << code << " " << ack.error->message.value_or("");
    }
    // The flag ends the loop and join waits for the last round, so nothing can close a session
    // under the final read. That one has no excuse and must succeed.
    done = true;
    other.join();
    facade->close();
    expectOk(facade->readVitale(false));
}

// ---------------------------------------------------------------------------------------------
// Return codes and failures

TEST(VitaleReturnCodes, resultsBecomeFailuresWarningsOrNothing) {
    struct Case {
        std::int32_t result;
        std::optional<std::int32_t> failure;
        std::vector<CodeErreur> warnings;
    };
    // Zero and 100 mean nothing to report. Results above 100 are warnings, even when the name
    // begins with ERR as for 110; 101 has no entry of its own and is noted as unknown. The others
    // fail: a known code such as 1 or 30 keeps its number, while negative ones and the unlisted 99
    // become 10.
    const Case cases[] = {{0, {}, {}},
                          {100, {}, {}},
                          {-5, 10, {}},
                          {-1, 10, {}},
                          {1, 1, {}},
                          {99, 10, {}},
                          {30, 30, {}},
                          {104, {}, {CodeErreur::WAR_DONNEES_ADM}},
                          {101, {}, {CodeErreur::ERR_INCONNUE}},
                          {110, {}, {CodeErreur::ERR_CARTE_NON_CONCORDANTE}}};
    for (const auto& c : cases) {
        Acknowledge ack;
        try {
            VitaleFacadeImpl::handleCodeRetour(c.result, ack);
            EXPECT_FALSE(c.failure) << c.result;
        } catch (const VitaleException& e) {
            EXPECT_EQ(std::optional(e.getCodeRetour()), c.failure) << c.result;
        }
        // Checked after a throw as well: a failing result must not leave a warning behind.
        EXPECT_EQ(ack.codeWarnings, c.warnings) << c.result;
    }
    try {
        // The function needs an object it can modify. The dereferenced pointer provides one that
        // lives until the end of this statement.
        VitaleFacadeImpl::handleCodeRetour(30, *std::make_unique<Acknowledge>());
    } catch (const VitaleException& e) {
        EXPECT_STREQ(e.what(), "CPS retirée ou changée (Erreur : 30)");
    }
}

TEST(VitaleReturnCodes, failuresBecomeKoEntriesKeepingWhatWasGathered) {
    struct Case {
        // An exception pointer can hold anything that can be thrown, including a plain int, which
        // the last case relies on.
        std::exception_ptr failure;
        std::optional<std::string> message;
        CodeErreur code;
    };
    // The second case shows that two enumerators share the number 30. The message comes from the
    // one thrown, but the code is found again from its number and gives ERR_CPS_RETIREE. Failures
    // without a known code end as ERR_INCONNUE, and the thrown 42 has no text, so its message
    // stays absent.
    const Case cases[] = {
        {std::make_exception_ptr(VitaleException("Impossible de détecter les lecteurs", 20)),
         "Impossible de détecter les lecteurs", CodeErreur::ERR_GALSS},
        {std::make_exception_ptr(VitaleException(CodeErreur::ERR_INIT_LIB)),
         "Librairie api_lec introuvable (Erreur : 30)", CodeErreur::ERR_CPS_RETIREE},
        {std::make_exception_ptr(
             VitaleException("x", std::make_exception_ptr(std::runtime_error("y")))),
         "x", CodeErreur::ERR_INCONNUE},
        {std::make_exception_ptr(std::runtime_error("autre")), "autre", CodeErreur::ERR_INCONNUE},
        {std::make_exception_ptr(42), std::nullopt, CodeErreur::ERR_INCONNUE},
    };
    for (const auto& c : cases) {
        Acknowledge ack;
        // Begins as a successful result with a warning and one reader, so the checks below show
        // that the status is overwritten and the rest is left alone.
        ack.status = Acknowledge::Status::OK;
        ack.codeWarnings = {CodeErreur::WAR_DONNEES_ADM};
        ack.cardReaders = std::vector<model::CardReaderInfo>(1);
        VitaleFacadeImpl::handleException(ack, c.failure);
        EXPECT_EQ(ack.status, Acknowledge::Status::KO);
        ASSERT_TRUE(ack.error);
        EXPECT_EQ(ack.error->message, c.message);
        EXPECT_EQ(ack.error->codeErreur, c.code);
        EXPECT_EQ(ack.codeWarnings.size(), 1U);
        EXPECT_TRUE(ack.cardReaders);
    }
}

}  // namespace
