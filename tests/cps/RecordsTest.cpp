/*
 * Fixes the exact texts that the card records, reader records and failures produce, and the name
 * matching of the signature algorithm. The records are built in memory and turned to text or JSON,
 * so no card or module takes part. A renamed field, a changed order or a new default shows up here
 * as a different string.
 */
#include <gtest/gtest.h>

#include "cps/CpsExceptions.hpp"
#include "cps/CpsFacade.hpp"
#include "cps/internal/UninitializedException.hpp"
#include "cps/model/CardReaderInfo.hpp"
#include "cps/model/CpsCardInfo.hpp"
#include "support/Records.hpp"

using namespace mivora::cps;
using namespace mivora::cps::model;
using mivora::support::toJsonText;
using mivora::support::toText;

TEST(CpsRecords, textFormsNameNestedRecordsAfterTheirOuterRecord) {
    // Nested records carry the outer record's name and a dot, and an absent value prints as null.
    EXPECT_EQ(toText(CpsCardInfo::CpsIdCard{}),
              "CpsCardInfo.CpsIdCard(idEmet=null, idCarteLog=null, categorieCarte=null, "
              "dateDebutVal=null, dateFinVal=null)");
    CpsCardInfo info;
    info.langPs = CpsCardInfo::CpsLangPs{{"FR", "EN"}};
    CpsCardInfo::CpsActivityPs act;
    act.noLogSit = "01";
    // Naming one field leaves the others absent, so the expected text shows one value followed by
    // nulls.
    act.facturationInfo = CpsCardInfo::CpsSitFacturationPs{.lienLogiqueSitPS = "01"};
    info.activitiesPs.push_back(act);
    EXPECT_EQ(
        toText(info),
        "CpsCardInfo(idCard=null, namePs=null, langPs=CpsCardInfo.CpsLangPs(codesLangues=[FR, "
        "EN]), infoPs=null, activitiesPs=[CpsCardInfo.CpsActivityPs(modeExerc=null, "
        "statutExerc=null, tablPharm=null, noLogSit=01, structRaisSoc=null, structIdNat=null, "
        "structSecActRpps=null, facturationInfo=CpsCardInfo.CpsSitFacturationPs("
        "lienLogiqueSitPS=01, idFacturation=null, infosConventionnelles=null, agrements=null, "
        "autorisationSignature=null))], selectedActivity=0)");
    // Absent records are null but an empty list stays [], and the default activity is 0. Readers
    // of the JSON can rely on each key being there.
    EXPECT_EQ(
        toJsonText(CpsCardInfo{}),
        R"({"idCard":null,"namePs":null,"langPs":null,"infoPs":null,"activitiesPs":[],"selectedActivity":0})");
}

TEST(CpsRecords, cardRecordsCompareSelectedActivityToo) {
    CpsCardInfo a, b;
    // The value a read gives when several activities exist and none was chosen. It must not
    // compare equal to the first activity, which is 0.
    b.selectedActivity = -1;
    EXPECT_NE(a, b);
    b.selectedActivity = 0;
    EXPECT_EQ(a, b);
}

TEST(CpsRecords, readerRecordShowsPresenceAndTravelsInOrder) {
    CardReaderInfo r;
    r.id = 3;
    r.name = "X";
    r.cardPresent = true;
    EXPECT_EQ(toText(r), "3 - X (présente)");
    r.cardPresent = false;
    EXPECT_EQ(toText(r), "3 - X (absente)");
    // Both the number and the name can be absent, and absence of a card is the default.
    EXPECT_EQ(toText(CardReaderInfo{}), "null - null (absente)");
    // The JSON keeps the raw flag, while the text form turns it into a French word.
    EXPECT_EQ(toJsonText(r), R"({"id":3,"name":"X","cardPresent":false})");
}

TEST(CpsFailures, messagesAreTheUserTexts) {
    // Stands for the module's failure. It should be reachable as the cause without changing the
    // text shown to the user.
    auto cause = std::make_exception_ptr(std::runtime_error("CKR_PIN_INCORRECT"));
    // The pairs hold plain CpsException objects copied from the specific types, so the text has to
    // live in the base class. ReadError keeps its general text when given only a cause and takes
    // the given text otherwise. The bytes C2 A0 in the last row are a no-break space, so an
    // ordinary space there would not match.
    const std::pair<CpsException, std::string> table[] = {
        {CpsExceptions::BadPin(), "Erreur de saisie du code PIN"},
        {CpsExceptions::CardNotFound(), "Pas de carte disponible."},
        {CpsExceptions::ModuleNotFound("/x/m.so", cause),
         "Erreur lors du chargement du module /x/m.so."},
        {CpsExceptions::NoPin(), "Code PIN non saisi"},
        {CpsExceptions::PinLocked(), "Carte verrouillée"},
        {CpsExceptions::ReadError(cause), "Erreur de lecture CPx"},
        {CpsExceptions::ReadError("given", cause), "given"},
        {CpsExceptions::ReaderNotFound(), "Erreur lors de la recheche de lecteur."},
        {CpsExceptions::SessionClosed(), "Aucune session CPx ouverte"},
        {CpsExceptions::SignError("CKR_X", cause), "CKR_X"},
        {CancelException(), "Opération abandonnée"},
        {internal::UninitializedException(), "CPS\xC2\xA0session not initialized"},
    };
    for (const auto& [e, text] : table) EXPECT_EQ(e.what(), text);
    EXPECT_EQ(CpsExceptions::BadPin(cause).causeMessage(), "CKR_PIN_INCORRECT");
    // No cause gives no value, which callers can tell apart from an empty message.
    EXPECT_EQ(CpsExceptions::NoPin().causeMessage(), std::nullopt);
}

TEST(CpsFacadeInterface, supportAlgorithmIgnoresCaseOnly) {
    // Empty and absent names are answered with false and do not throw, so callers can pass an
    // optional setting unchecked.
    const std::pair<std::optional<std::string_view>, bool> table[] = {
        {"SHA256WithRSA", true},
        {"sha256withrsa", true},
        {"SHA256WITHRSA", true},
        {"SHA1WithRSA", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& [alg, expected] : table)
        EXPECT_EQ(CpsOperationProviderSpi::supportAlgorithm(alg), expected)
            << alg.value_or("<none>");
}
