/*
 * Exercises JNApiLec, the layer that passes calls to the reading library, against a simulated
 * library. A test writes a scenario, makes its calls through simCalls or an opener of its own,
 * then checks the values copied back and, in sim.calls(), the arguments as the library received
 * them. The scenario reaches the library through an environment variable, so it is written before
 * the first call that gets there. The last tests need no scenario: they check text conversion,
 * reader records and library paths directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <thread>

#include "ApiLecSimFixture.hpp"
#include "vitale/VitaleException.hpp"
#include "vitale/internal/JNApiLec.hpp"
#include "vitale/internal/SystemUtils.hpp"

using namespace mivora::vitale;
using namespace mivora::vitale::internal;
using namespace mivora::vitale::model;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vitale_test::ApiLecSim;

namespace {

// JNApiLec is given a function that opens the library, not an open library, so binding can wait
// until a call needs it. The path is captured by value because the function outlives this
// parameter.
JNApiLec simCalls(const std::string& path = vitale_test::simLibrary()) {
    return JNApiLec([path] { return ApiLecLibrary::open(path); });
}

// Table 1, code 01 is the entry that the Lec_Dictionnaire calls below ask for. Its accented
// letters show which encoding the label comes back in.
boost::json::object cardScenario() {
    return {{"vitale", {{"inserted", true}, {"xml", "card-identification.xml"}}},
            {"informations", "informations.xml"},
            {"dictionary", {{"1", {{"01", "RÉGIME GÉNÉRAL"}}}}}};
}

// Opens a session on the simulated card and gives its number, which the read calls need. A failure
// is recorded but does not stop the calling test.
std::int32_t openVitale(IApiLec& api) {
    std::int32_t session = 0, err = 0;
    EXPECT_EQ(api.Lec_OuvertureSessionVitale("/d", "Vitale 123456", session, err), 0);
    return session;
}

}  // namespace

TEST(CallLayer, resultsKeepTheLow16BitsAsASignedNumber) {
    ApiLecSim sim;
    // The simulation hands out these results one per call. 65577 is 65536 + 41 and so becomes 41,
    // 65535 has all 16 low bits set and becomes -1, and 65536 has none set and becomes 0.
    sim.scenario({{"results", {{"Lec_FermetureSessionCPS", {65577, 65535, 65536, 4163, 0, -1}}}}});
    auto api = simCalls();
    std::vector<std::int16_t> got;
    for (int i = 0; i < 6; ++i) {
        std::int32_t err = 0;
        got.push_back(api.Lec_FermetureSessionCPS(1, err));
    }
    EXPECT_THAT(got, ElementsAre(41, -1, 0, 4163, 0, -1));
}

TEST(CallLayer, copyBackTakesNoMoreThanTheAreaHolds) {
    struct Case {
        std::int32_t reported;
        std::int32_t expected;  // -1: refused
    };
    // Against an area of 100000 bytes, 2345 is taken as it is, 100001 and INT32_MAX are cut to
    // 100000, and a negative size is refused with an exception. Without the cut, the copy would
    // read past the end of the area.
    const Case cases[] = {{0, 0}, {2345, 2345}, {100001, 100000}, {INT32_MAX, 100000}, {-1, -1}};
    ApiLecSim sim;
    auto s = cardScenario();
    boost::json::array sizes;
    for (const auto& c : cases) sizes.push_back(c.reported);
    // One size is used up per call, so the loop below must make exactly one read per case, in the
    // same order.
    s["sizes"] = {{"Lec_LectureVitale", sizes}};
    sim.scenario(s);
    auto api = simCalls();
    auto session = openVitale(api);
    for (const auto& c : cases) {
        ByteArray xml(100000);
        xml.setByte(0, 'x');
        std::int32_t size = 100000, err = 0;
        if (c.expected < 0) {
            // The inner handler checks the message and throws again, so that the outer macro still
            // sees the exception and its type.
            EXPECT_THROW(
                {
                    try {
                        api.Lec_LectureVitale(session, 0, xml, size, err);
                    } catch (const std::invalid_argument& e) {
                        EXPECT_STREQ(e.what(), "La taille du tableau doit positive");
                        throw;
                    }
                },
                std::invalid_argument);
            // A refused size must leave the caller's area at its full length.
            EXPECT_EQ(xml.getSize(), 100000) << "bytes kept";
            continue;
        }
        EXPECT_EQ(api.Lec_LectureVitale(session, 0, xml, size, err), 0);
        EXPECT_EQ(xml.getSize(), c.expected) << c.reported;
        EXPECT_EQ(size, c.expected) << "the size reference is cut to the area";
    }
}

TEST(CallLayer, libraryGetsZeroFilledAreasAndTheEntrySizesAndTextsItExpects) {
    ApiLecSim sim;
    sim.scenario(cardScenario());
    auto api = simCalls();
    // The size handed over is the caller's number, not the length of the area: the log below shows
    // 640 although info holds 100000 bytes.
    std::int32_t err = 0, size = 640, session = 0;
    ByteArray info(100000);
    ASSERT_EQ(api.Lec_InformationsAPI("/etc/opt/santesocial/api_lec", size, info, err), 0);
    EXPECT_THAT(info.getString(), HasSubstr("<version>6.10</version>"));
    // After the call the area is shortened to the size the library reported, so the two agree.
    EXPECT_EQ(info.getSize(), size);
    // The log shows the conversion to the Windows-1252 code page: é becomes E9, € becomes 80, and
    // Ω, which has no place there, becomes a question mark. The missing folder arrives as an empty
    // text.
    api.Lec_OuvertureSessionVitale(std::nullopt, "Vitale 123456 é€Ω", session, err);
    ByteArray xml(100000);
    size = 100000;
    ASSERT_EQ(api.Lec_LectureVitale(session, 0, xml, size, err), 0);
    ByteArray label(128);
    size = 128;
    ASSERT_EQ(api.Lec_Dictionnaire("/x/", 1, "01", "", label, size, err), 0);
    // The label is 14 bytes long, so the area of 128 shrinks to 14. É is the single byte C9 here,
    // not the two bytes of UTF-8.
    EXPECT_EQ(label.getBytes(), (std::vector<std::uint8_t>{'R', 0xC9, 'G', 'I', 'M', 'E', ' ', 'G',
                                                           0xC9, 'N', 0xC9, 'R', 'A', 'L'}));
    // The name and the raw bytes differ on purpose. The log shows E9 where the name has a question
    // mark, so the raw bytes are what is sent.
    CardReaderInfo reader{.name = "L?"};
    reader.nomRessource = {'L', 0xE9, ' ', '1'};
    // A missing reader is passed as a null pointer, unlike a missing folder, which becomes an
    // empty text.
    api.Lec_InitLecteurs("", reader, std::nullopt, err);

    // ElementsAre also fixes the number and order of the library calls. The folder given without a
    // final slash is logged with one, while an empty folder stays empty.
    EXPECT_THAT(
        sim.calls(),
        ElementsAre(
            "Lec_InformationsAPI dir=/etc/opt/santesocial/api_lec/ size=640 zeroed=yes err=0 "
            "result=0",
            "Lec_OuvertureSessionVitale dir= appli=Vitale\\x20123456\\x20\\xE9\\x80? session=0 "
            "err=0 "
            "result=0",
            "Lec_LectureVitale vitale=1 cps=0 size=100000 zeroed=yes err=0 result=0",
            "Lec_Dictionnaire dir=/x/ table=1 code=01 code2= size=128 zeroed=yes err=0 result=0",
            "Lec_InitLecteurs dir= vitale=L\\xE9\\x201 cps=(null) err=0 result=0"));
}

TEST(CallLayer, aTextThatCannotBeEncodedIsNotSentAndGivesMinusOne) {
    ApiLecSim sim;
    sim.scenario({});
    // Counts how often the opener runs. Zero at the end shows that texts are encoded before the
    // library is bound.
    int binds = 0;
    JNApiLec api([&binds] {
        ++binds;
        return ApiLecLibrary::open(vitale_test::simLibrary());
    });
    std::int32_t session = 0, err = 0;
    // A lone E9 byte is not valid UTF-8, so there is no character to convert. This differs from a
    // valid character missing in the target code page, which is replaced and sent.
    EXPECT_EQ(api.Lec_OuvertureSessionCPS("/d", std::string("Vitale \xE9"), session, err), -1);
    EXPECT_EQ(api.Lec_OuvertureSessionVitale("/d", std::string("Vitale \xE9"), session, err), -1);
    EXPECT_EQ(session, 0);
    EXPECT_TRUE(sim.calls().empty());
    EXPECT_EQ(binds, 0) << "the library is not even bound";
}

TEST(CallLayer, fixedAreasAreCopiedBackAtTheirSizes) {
    ApiLecSim sim;
    sim.scenario({{"cps",
                   {{"civilite", "22"},
                    {"nom", "DOCTEUR ESSAI"},
                    {"etat", 4},
                    {"typeCarte", "01"},
                    {"finValidite", "20311231"}}}});
    auto api = simCalls();
    std::int32_t err = 0, session = 0, etat = 0;
    api.Lec_OuvertureSessionCPS("/d", "Vitale 000001", session, err);
    ByteArray civilite(2), nom(27);
    ASSERT_EQ(api.Lec_IntroductionMstCPS(session, 1, civilite, nom, etat, err), 0);
    EXPECT_EQ(civilite.getString(), "22");
    // A fixed area keeps its length: the name fills 13 of the 27 bytes, and getString drops the 14
    // NULs that follow.
    EXPECT_EQ(nom.getSize(), 27);
    EXPECT_EQ(nom.getString(), "DOCTEUR ESSAI");
    EXPECT_EQ(etat, 4);
    ByteArray fin(8), z2(10), type(2), nb(1), z5(2);
    ASSERT_EQ(api.Lec_ControleCPS(session, "1234", fin, z2, type, nb, z5, err), 0);
    EXPECT_EQ(fin.getString(), "20311231");
    EXPECT_EQ(type.getString(), "01");
    EXPECT_EQ(nb.getString(), "0");
    // A missing PIN is refused with an exception, not passed on as null.
    EXPECT_THROW(api.Lec_ControleCPS(session, std::nullopt, fin, z2, type, nb, z5, err),
                 std::invalid_argument);
    // An area of zero bytes is refused too, since the library would have nowhere to write.
    ByteArray empty(0);
    EXPECT_THROW(api.Lec_IntroductionMstCPS(session, 1, empty, nom, etat, err),
                 std::invalid_argument);
    // Entry 0 is the opening of the session, so entry 1 is the first call that hands over output
    // areas.
    EXPECT_THAT(sim.calls().at(1), HasSubstr("zeroed=yes"));
}

TEST(CallLayer, readerListGivesAtMostFourRecords) {
    ApiLecSim sim;
    boost::json::array readers;
    for (int i = 1; i <= 4; ++i)
        readers.push_back(
            {{"name", "Lecteur " + std::to_string(i)}, {"modeAcces", i}, {"typeCarte", i}});
    // The library claims 6 readers but 4 records are filled. The count must be cut to 4, or a
    // caller looping up to it would read beyond the records.
    sim.scenario({{"readers", readers}, {"readerCount", 6}});
    auto api = simCalls();
    Readers lecteurs{};
    std::int32_t count = 0, err = 0;
    ASSERT_EQ(api.Lec_ListeLecteurs("/d", lecteurs, count, err), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(lecteurs[3].toCardReaderInfo().name, "Lecteur 4");
    EXPECT_THAT(sim.calls().at(0), HasSubstr("count=0 zeroed=yes"));
}

TEST(CallLayer, readerNamesGoBackToTheLibraryAsItsOwnBytes) {
    ApiLecSim sim;
    // The bytes are L, e, c, E9, a space, 1 and a closing NUL. E9 is not valid UTF-8 at that
    // place, so the text shows the replacement character while the record keeps the byte.
    sim.scenario({{"readers", {{{"nameHex", "4C6563E9203100"}, {"typeCarte", 1}}}}});
    auto api = simCalls();
    Readers lecteurs{};
    std::int32_t count = 0, err = 0;
    ASSERT_EQ(api.Lec_ListeLecteurs("/d", lecteurs, count, err), 0);
    auto reader = lecteurs[0].toCardReaderInfo();
    EXPECT_EQ(reader.name, "Lec\xEF\xBF\xBD 1");
    // Sending the displayed name would give the library a name it does not know, so the original
    // bytes must travel with the reader. The log shows E9 again for both cards.
    api.Lec_InitLecteurs("/d", reader, reader, err);
    EXPECT_THAT(sim.calls().at(1), HasSubstr("vitale=Lec\\xE9\\x201 cps=Lec\\xE9\\x201"));
    // The folder is recorded together with the library's short name, after the final slash has
    // been added.
    EXPECT_EQ(JNApiLec::searchFolders().count({"apileclux64", "/d/"}), 1u);
}

TEST(CallLayer, aMissingExportFailsOnlyThatFunction) {
    ApiLecSim sim;
    sim.scenario({});
    auto api = simCalls(vitale_test::partialSimLibrary());
    ByteArray label(128);
    std::int32_t size = 128, err = 0;
    // Functions are looked up one by one: the absent one throws, while the next call still reaches
    // the library and brings back its own result, 26.
    EXPECT_THROW(api.Lec_Dictionnaire("/d", 1, "01", "", label, size, err), SymbolNotFound);
    EXPECT_EQ(api.Lec_FermetureSessionVitale(0, err), 26);
}

TEST(CallLayer, aFileThatIsNotALibraryFailsWithCode30AndIsTriedAgain) {
    ApiLecSim sim;
    auto fake = sim.dir() + "/libfake.so";
    std::ofstream(fake) << "not a library";
    std::string path = fake;
    // The opener holds path by reference, so assigning a new path below changes what the same api
    // object opens next.
    JNApiLec api([&path] { return SystemUtils::declarationInstance(path); });
    std::int32_t err = 0;
    // Two rounds, because a failed binding must not be remembered: the second call has to try
    // again and fail in the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            api.Lec_FermetureSessionCPS(1, err);
            FAIL() << "no failure";
        } catch (const VitaleException& e) {
            EXPECT_EQ(e.getCodeRetour(), 30);
            EXPECT_EQ(std::string(e.what()), "Librairie api_lec introuvable - " + fake);
        }
    }
    sim.scenario({});
    path = vitale_test::simLibrary();
    // The same object now binds to the real simulation. The result 26 comes from the library,
    // where no session is open.
    EXPECT_EQ(api.Lec_FermetureSessionCPS(1, err), 26);
}

TEST(CallLayer, concurrentCallersReachTheLibraryOneAfterTheOther) {
    ApiLecSim sim;
    auto s = cardScenario();
    // The delays keep each library call busy for some time, so that calls from two threads would
    // meet if nothing held them apart.
    s["delayMs"] = {{"Lec_Dictionnaire", 5}, {"Lec_ListeLecteurs", 5}};
    sim.scenario(s);
    auto api = simCalls();
    // The areas and counters are local to each round, so api is the one object both threads work
    // on.
    auto work = [&](bool dictionary) {
        for (int i = 0; i < 10; ++i) {
            std::int32_t size = 128, err = 0, count = 0;
            ByteArray label(128);
            Readers readers{};
            if (dictionary)
                api.Lec_Dictionnaire("/d", 1, "01", "", label, size, err);
            else
                api.Lec_ListeLecteurs("/d", readers, count, err);
        }
    };
    std::thread a(work, true), b(work, false);
    a.join();
    b.join();
    auto calls = sim.calls();
    // Two threads make 10 calls each. Checking the number first makes sure that no call is missing
    // from the log searched for overlaps.
    EXPECT_EQ(calls.size(), 20u);
    EXPECT_THAT(calls, ::testing::Each(Not(HasSubstr("overlap"))));
}

TEST(CallLayer, moduleFolderEndsWithTheSystemSeparator) {
    // The first element spells out its type and the others are converted to it. An empty or
    // missing folder must stay empty: adding a slash would turn it into the root folder.
    for (auto [in, out] : {std::pair<Text, std::string>{"/etc/opt/santesocial/api_lec",
                                                        "/etc/opt/santesocial/api_lec/"},
                           {"/etc/opt/santesocial/api_lec/", "/etc/opt/santesocial/api_lec/"},
                           {"", ""},
                           {std::nullopt, ""}}) {
        EXPECT_EQ(JNApiLec::normaliseDirectory(in), out);
    }
}

TEST(CallLayer, accessFactoryBuildsOnlyTheOneTypeForTheConfiguredLibrary) {
    // The values on both sides of the one accepted type, 1.
    for (int type : {0, 2}) {
        try {
            (void)FabriqueAccesApiLec::getAccesApiLec(type, vitale_test::simLibrary());
            FAIL();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Seul le paramTYPE_ACCES_JNA est admissible.");
        }
    }
    ApiLecSim sim;
    sim.scenario({});
    auto api = FabriqueAccesApiLec::getAccesApiLec(1, vitale_test::simLibrary());
    std::int32_t err = 0;
    EXPECT_EQ(api->Lec_FermetureSessionCPS(1, err), 26) << "bound to the configured library";
}

TEST(ByteArray, textDropsNulsAndReplacesMalformedBytes) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // NULs are dropped wherever they stand and do not end the text, so A, B, 0, C, D gives ABCD.
    // C3 A9 is a valid pair and stays é, a lone E9 becomes the replacement character, and spaces
    // at the ends are kept.
    for (const auto& c : {Case{{'D', 'U', 'P', 'O', 'N', 'T', 0, 0}, "DUPONT"},
                          Case{{'A', 'B', 0, 'C', 'D'}, "ABCD"}, Case{{0xC3, 0xA9}, "é"},
                          Case{{0xE9}, "\xEF\xBF\xBD"}, Case{{' ', 'x', ' '}, " x "}}) {
        ByteArray b(static_cast<std::int32_t>(c.bytes.size()));
        b.getBytes() = c.bytes;
        EXPECT_EQ(b.getString(), c.text);
    }
    // A negative length is refused, while zero is a valid, empty area.
    EXPECT_THROW(ByteArray(-1), std::invalid_argument);
    EXPECT_EQ(ByteArray(0).getSize(), 0);
}

TEST(InfosLecteur, recordsConvertToReaders) {
    struct Case {
        const char* name;
        std::int8_t mode;
        std::int16_t type;
        std::optional<ReaderType> readerType;
        bool present;
        std::optional<CardReaderAccessMode> access;
    };
    // Type 0 is the one value here that means no card. The unknown types 7 and -1 give no reader
    // type but still count as a card present. Access modes 0 and 5 have no counterpart and give
    // none.
    for (const auto& c :
         {Case{"Lecteur 1 ", 1, 1, ReaderType::TYPE_VITALE, true, CardReaderAccessMode::Full_PCSC},
          Case{"", 0, 0, ReaderType::PAS_DE_CARTE, false, std::nullopt},
          Case{"L", 5, 4, ReaderType::NON_RENSEIGNE, true, std::nullopt},
          Case{"L", 4, 7, std::nullopt, true, CardReaderAccessMode::GALSS_RAC},
          Case{"L", 2, -1, std::nullopt, true, CardReaderAccessMode::GALSS_PCSC}}) {
        // The record starts zeroed, so the bytes after the copied name end it, although memcpy
        // brings no NUL along.
        InfosLecteur l{};
        std::memcpy(l.nom_ressource, c.name, std::strlen(c.name));
        l.mode_acces = c.mode;
        l.type_carte = c.type;
        auto r = l.toCardReaderInfo();
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.readerType, c.readerType) << c.type;
        EXPECT_EQ(r.cardPresent, c.present) << c.type;
        EXPECT_EQ(r.modeAcces, c.access) << int(c.mode);
        EXPECT_FALSE(r.numLecteur);
    }
    // A name that fills the whole field has no NUL to end it, so the conversion must stop at the
    // 256 bytes of the field.
    InfosLecteur full{};
    std::memset(full.nom_ressource, 'A', sizeof full.nom_ressource);
    EXPECT_EQ(full.toCardReaderInfo().name->size(), 256u);
}

TEST(SystemUtils, systemTestsAndLibraryPaths) {
    using Platform = mivora::support::Platform;
    EXPECT_TRUE(SystemUtils::isMacOSX(Platform{"Mac OS X"}));
    EXPECT_FALSE(SystemUtils::isMac(Platform{"Mac OS X"}));
    EXPECT_TRUE(SystemUtils::isMac(Platform{"Mac OS"}));
    EXPECT_TRUE(SystemUtils::isSolaris(Platform{"SunOS"}));
    EXPECT_TRUE(SystemUtils::isUnix(Platform{"SunOS"}));
    EXPECT_TRUE(SystemUtils::isWindows(Platform{"Windows 11"}));
    EXPECT_FALSE(SystemUtils::isUnix(Platform{"Windows 11"}));
    // Containing the word is not enough, as this name shows.
    EXPECT_FALSE(SystemUtils::isWindows(Platform{"My windows"}));
    // Without an argument the running system is asked, so this expects the tests to run on Linux.
    EXPECT_TRUE(SystemUtils::isLinux());
    EXPECT_EQ(SystemUtils::name(), Platform::current().osName);
    // The second Platform value marks a 32-bit x86 process, for which the name has no 64 at its
    // end.
    EXPECT_EQ(SystemUtils::libraryShortName(Platform{"Windows 11", true}), "api_lec");
    EXPECT_EQ(SystemUtils::libraryShortName(Platform{"Windows 11"}), "api_lec64");
    EXPECT_EQ(SystemUtils::libraryShortName(Platform{"Linux", true}), "apileclux");
    struct Case {
        std::optional<std::string> path;
        const char* os;
        bool x86;
        const char* expected;
    };
    // A path that already contains .dll in lower case is left alone, even when a folder name holds
    // it, while .DLL in capitals does not count and gets a second ending. An empty path is treated
    // like a missing one and gives the default of the system, which for Windows starts at the
    // program folder passed as the last argument.
    for (const auto& c : {
             Case{"C:\\lib\\api_lec64", "Windows 11", false, "C:\\lib\\api_lec64.dll"},
             Case{"C:\\lib\\api_lec64.dll", "Windows 11", false, "C:\\lib\\api_lec64.dll"},
             Case{"C:\\lib\\API_LEC64.DLL", "Windows 11", false, "C:\\lib\\API_LEC64.DLL.dll"},
             Case{"C:\\x.dll.d\\api_lec64", "Windows 11", false, "C:\\x.dll.d\\api_lec64"},
             Case{"", "Windows 11", false,
                  "C:\\Program Files\\santesocial\\api_lec\\api_lec64.dll"},
             Case{std::nullopt, "Windows 11", true,
                  "C:\\Program Files\\santesocial\\api_lec\\api_lec.dll"},
             Case{std::nullopt, "Mac OS X", false, "/usr/local/lib/libapi_lec.dylib"},
             Case{std::nullopt, "Linux", false, "/opt/santesocial/api_lec/lib/libapileclux64.so"},
             Case{std::nullopt, "Linux", true, "/opt/santesocial/api_lec/lib/libapileclux.so"},
             Case{"/opt/x/libapileclux64", "Linux", false, "/opt/x/libapileclux64.so"},
         }) {
        EXPECT_EQ(SystemUtils::libPathFor(c.path, Platform{c.os, c.x86}, "C:\\Program Files"),
                  c.expected);
    }
}
