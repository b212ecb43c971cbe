/*
 * Pins the behaviour of the model types: lookup of error codes, exception messages, equality and
 * hashing, and above all the exact JSON and text forms. Expected JSON is compared as a whole
 * string, so member order and the treatment of absent values are part of the contract. Two
 * conventions exist side by side: result records such as Acknowledge write an absent member as
 * null, while card data leaves it out. Some card members are derived from others when read, and
 * both output and equality use the derived value.
 */
#include <gtest/gtest.h>

#include "vitale/VitaleException.hpp"
#include "vitale/model/Acknowledge.hpp"
#include "vitale/model/InformationAPI.hpp"

using namespace mivora::vitale;
using namespace mivora::vitale::model;
using namespace mivora::vitale::model::data;
using mivora::support::toJsonText;
using mivora::support::toText;

// Numbers are not unique among the error values, so a lookup by number has to settle on one of
// them, whereas a name identifies exactly one value.
TEST(CodeErreur, lookupGivesTheFirstEntryOfANumber) {
    struct Case {
        std::int32_t code;
        CodeErreur expected;
    };
    // Number 30 belongs to both ERR_CPS_RETIREE and ERR_INIT_LIB, and the lookup gives the former.
    // Numbers without an entry, negative ones included, fall back to ERR_INCONNUE rather than
    // failing.
    for (auto [code, expected] : {
             Case{0, CodeErreur::API_NON_ERR},
             Case{10, CodeErreur::ERR_INCONNUE},
             Case{14, CodeErreur::ERR_INCONNUE},
             Case{-1, CodeErreur::ERR_INCONNUE},
             Case{100, CodeErreur::ERR_INCONNUE},
             Case{30, CodeErreur::ERR_CPS_RETIREE},
             Case{31, CodeErreur::ERR_VERSION_LIB},
             Case{50, CodeErreur::ERR_APICPS},
             Case{51, CodeErreur::ERR_APICPS_NON_CHARGEE},
             Case{35, CodeErreur::ERR_INIT_RESSOURCE_CPS},
             Case{1, CodeErreur::MODULE_LEC},
             Case{4163, CodeErreur::ERR_LEC_NON_DETECT},
             Case{4110, CodeErreur::ERR_INCONNUE},
         }) {
        EXPECT_EQ(CodeErreur::getError(code), expected) << code;
    }
    // Every value is found again by its name, so no two share one (codes may be shared).
    for (const auto& value : CodeErreur::values())
        EXPECT_EQ(CodeErreur::fromName(value.getName()), value) << value.getName();
    // These two share number 30 and still differ, so equality must not be reduced to comparing
    // codes.
    EXPECT_NE(CodeErreur::ERR_INIT_LIB, CodeErreur::ERR_CPS_RETIREE);
    EXPECT_EQ(CodeErreur::ERR_INIT_LIB.getCode(), 30);
    // Fixes which value closes the list; since lookup depends on the order of entries, moving them
    // can change its results.
    EXPECT_EQ(CodeErreur::values().back().getName(), "ERR_LEC_CARTE_ABS");
    EXPECT_EQ(CodeErreur::fromName("ERR_TIMEOUT"), CodeErreur::ERR_TIMEOUT);
    // Names are matched with their case, and an unknown name gives an empty result instead of
    // ERR_INCONNUE.
    EXPECT_FALSE(CodeErreur::fromName("err_timeout"));
}

TEST(CodeErreur, travelsAsAnObjectAndPrintsAsItsName) {
    // JSON carries the number, label and name together; plain text carries the name alone, which
    // is also how the value appears inside the text of a larger record.
    EXPECT_EQ(toJsonText(CodeErreur::WAR_DONNEES_ADM),
              R"({"code":104,"label":"Seules les données administratives sont retournées",)"
              R"("name":"WAR_DONNEES_ADM"})");
    EXPECT_EQ(toText(CodeErreur::ERR_TIMEOUT), "ERR_TIMEOUT");
}

TEST(VitaleException, messageAndCodeFollowTheConstructor) {
    struct Case {
        VitaleException e;
        const char* message;
        std::int32_t code;
    };
    // Built from an error value or a bare number, the message is the label followed by " (Erreur :
    // n)"; an empty label leaves the leading blank, as with 46. A bare number goes through the
    // lookup first, so 12345 ends up as code 10. With a message of its own the exception keeps
    // both message and number untouched, so there 12345 stays 12345. A message with a cause but no
    // code reports 10.
    const Case cases[] = {
        {VitaleException(CodeErreur::ERR_SESSION_INCONNUE), "session inconnue (Erreur : 26)", 26},
        {VitaleException(CodeErreur::ERR_VERSION_APICPS), " (Erreur : 46)", 46},
        {VitaleException(4163), "Aucun lecteur PC/SC detecté (Erreur : 4163)", 4163},
        {VitaleException(12345), "erreur inconnue (Erreur : 10)", 10},
        {VitaleException(CodeErreur::ERR_INIT_LIB), "Librairie api_lec introuvable (Erreur : 30)",
         30},
        {VitaleException("Impossible de détecter les lecteurs", 12345),
         "Impossible de détecter les lecteurs", 12345},
        {VitaleException("Carte vitale non insérée", CodeErreur::ERR_CARTE_ABSENTE),
         "Carte vitale non insérée", 11},
        {VitaleException("x", std::make_exception_ptr(std::runtime_error("io"))), "x", 10},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.e.what(), c.message);
        EXPECT_EQ(c.e.getCodeRetour(), c.code) << c.message;
        // Whichever constructor is used, the exception must record a source position.
        EXPECT_GT(c.e.getFrame().lineNumber, 0);
    }
}

TEST(Acknowledge, resultRecordsWriteAbsentMembersAsNull) {
    Acknowledge a;
    a.status = Acknowledge::Status::OK;
    a.cardReaders = std::vector<CardReaderInfo>{{.name = "Lecteur 1",
                                                 .cardPresent = true,
                                                 .readerType = ReaderType::TYPE_VITALE,
                                                 .modeAcces = CardReaderAccessMode::Full_PCSC}};
    // Null is written at both levels: for the members of the acknowledgement and for `numLecteur`
    // inside the reader. An empty warning list is still written as [].
    EXPECT_EQ(
        toJsonText(a),
        R"({"codeWarnings":[],"error":null,"status":"OK","cardVitale":null,)"
        R"("beneficiaireSelected":null,"cardCps":null,"cardReaders":[{"name":"Lecteur 1",)"
        R"("cardPresent":true,"readerType":"TYPE_VITALE","modeAcces":"Full_PCSC","numLecteur":null}]})");
    a.codeWarnings = {CodeErreur::WAR_DONNEES_ADM, CodeErreur::ERR_INCONNUE};
    // Index 0 is a real choice, the first beneficiary, and must not be printed as null.
    a.beneficiaireSelected = 0;
    // In text a warning shrinks to its name and a reader to its name with its presence, unlike the
    // full objects in JSON.
    EXPECT_EQ(toText(a),
              "Acknowledge(codeWarnings=[WAR_DONNEES_ADM, ERR_INCONNUE], error=null, status=OK, "
              "cardVitale=null, beneficiaireSelected=0, cardCps=null, cardReaders=[Lecteur 1 "
              "(présente)])");
}

// Identity rests on the name alone, compared with its case; presence and type may differ. The hash
// must follow the same rule, or equal readers would land in different buckets of an unordered
// container.
TEST(CardReaderInfo, readersAreTheSameWhenTheirNamesAre) {
    CardReaderInfo a{.name = "Lecteur 1", .cardPresent = true, .readerType = ReaderType::TYPE_CPS};
    CardReaderInfo b{.name = "Lecteur 1"};
    CardReaderInfo c{.name = "lecteur 1", .cardPresent = true, .readerType = ReaderType::TYPE_CPS};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<CardReaderInfo>{}(a), std::hash<CardReaderInfo>{}(b));
    EXPECT_NE(a, c);
    EXPECT_EQ(toText(b), "Lecteur 1 (absente)");
}

TEST(CardCpsInfo, statesAndCardTypeDecode) {
    using E = EtatCarte;
    using B = CardCpsInfo::EtatBits;
    // An inactive code has no bit of its own here: it is reported when the active bit is missing,
    // so zero still yields one state.
    EXPECT_EQ(CardCpsInfo::getEtats(0), std::vector<E>{E::CPS_CODE_INACTIF});
    // The result has a fixed order that does not depend on how the flags are combined: BLOQUEE is
    // named last here and comes out first.
    EXPECT_EQ(CardCpsInfo::getEtats(B::CODE_ACTIF | B::DETEST | B::BLOQUEE),
              (std::vector<E>{E::CPS_BLOQUEE, E::CPS_CODE_ACTIF, E::CPS_DETEST}));
    // With every bit set only seven states appear, so bits without a meaning are ignored.
    EXPECT_EQ(CardCpsInfo::getEtats(-1).size(), 7u);
    // The code must match exactly, as text: "0" is not read as "00", and a leading blank is not
    // trimmed.
    for (auto [code, type] : {std::pair<const char*, std::optional<CardType>>{"00", CardType::CPS},
                              {"01", CardType::CPE},
                              {"02", CardType::CPF},
                              {"03", CardType::CDE},
                              {"04", std::nullopt},
                              {"0", std::nullopt},
                              {" 00", std::nullopt},
                              {"", std::nullopt}}) {
        EXPECT_EQ(CardCpsInfo::getTypeCarte(std::string(code)), type) << code;
    }
    EXPECT_EQ(CardCpsInfo::getTypeCarte(std::nullopt), std::nullopt);
    CardCpsInfo info;
    info.etatsCarte = CardCpsInfo::getEtats(B::CODE_ACTIF);
    EXPECT_EQ(
        toJsonText(info),
        R"({"codeCivilite":null,"codeCiviliteLibelle":null,"nomPatronymique":null,)"
        R"("etatsCarte":["CPS_CODE_ACTIF"],"typeCarte":null,"nbCodeIncorrect":null,"finValidite":null})");
}

TEST(CardData, absentMembersAreLeftOutButTheTestFlagIsAlwaysWritten) {
    TAsnDonneesVitale d;
    d.tech = TAsnInfosTechniques{};
    // `carteDeTest` was never set, yet it is written as false, while the absent members beside it
    // disappear.
    EXPECT_EQ(toJsonText(d), R"({"tech":{"carteDeTest":false}})");
    d.listeBenef = std::vector<TAsnBeneficiaire>{TAsnBeneficiaire{}};
    // Present but empty is not absent: the empty name and the empty address must both show in the
    // JSON.
    d.listeBenef->front().ident = TAsnIdentification{.nomUsuel = ""};
    d.listeBenef->front().ident->adresse = TAsnAdresse{};
    EXPECT_EQ(
        toJsonText(d),
        R"({"listeBenef":[{"ident":{"nomUsuel":"","adresse":{}}}],"tech":{"carteDeTest":false}})");
    // Leaving members out applies to JSON only; the text form of the same types names each member
    // and prints null.
    EXPECT_EQ(toText(TAsnPeriode{}), "TAsnPeriode(debut=null, periodeLibelle=null, fin=null)");
}

TEST(CardData, birthRecordIsDerivedFromTheBirthDateByItsLength) {
    struct Case {
        std::optional<std::string> dateNaissance;
        const char* json;
    };
    // The length picks the member: eight characters fill `date`, six fill `dateEnCarte`. Any other
    // length, such as seven or zero, gives an empty birth record, and only an absent birth date
    // gives none.
    for (const auto& c : {
             Case{"19800101", R"({"naissance":{"date":"19800101"},"dateNaissance":"19800101"})"},
             Case{"800101", R"({"naissance":{"dateEnCarte":"800101"},"dateNaissance":"800101"})"},
             Case{"1980011", R"({"naissance":{},"dateNaissance":"1980011"})"},
             Case{"", R"({"naissance":{},"dateNaissance":""})"},
             Case{std::nullopt, "{}"},
         }) {
        TAsnIdentification id;
        id.dateNaissance = c.dateNaissance;
        EXPECT_EQ(toJsonText(id), c.json);
        // Writing the JSON must not store the derived record in the object.
        EXPECT_FALSE(id.naissance);
    }
    // A stored record wins over the birth date, even when the two disagree.
    TAsnIdentification stored{.naissance = Naissance{.date = "20000101"},
                              .dateNaissance = "19800101"};
    EXPECT_EQ(stored.getNaissance()->date, "20000101");
    TAsnIdentification derived{.dateNaissance = "19800101"};
    TAsnIdentification explicitBirth{.naissance = Naissance{.date = "19800101"},
                                     .dateNaissance = "19800101"};
    // Equality compares the birth record as read, so a derived one equals the same record stored
    // explicitly.
    EXPECT_EQ(derived, explicitBirth);
}

TEST(CardData, fundAndCentreReadThroughToTheirCodes) {
    // An absent `caisse` is read from `codeCaisse`, and `centreCarte` with its label from
    // `codeCentre` and its label. JSON therefore shows the value under both names.
    TAsnAMO onlyCode{.codeCaisse = "234"};
    EXPECT_EQ(toJsonText(onlyCode), R"({"caisse":"234","codeCaisse":"234"})");
    EXPECT_NE(toText(onlyCode).find("caisse=234"), std::string::npos);
    // The fallback goes one way: `caisse` does not fill `codeCaisse`.
    TAsnAMO onlyCaisse{.caisse = "234"};
    EXPECT_EQ(toJsonText(onlyCaisse), R"({"caisse":"234"})");
    // An empty `caisse` counts as present, so it hides the fallback instead of triggering it.
    TAsnAMO emptyCaisse{.caisse = "", .codeCaisse = "234"};
    EXPECT_EQ(toJsonText(emptyCaisse), R"({"caisse":"","codeCaisse":"234"})");
    TAsnAMO centre{.codeCentre = "5678", .codeCentreLibelle = "CENTRE"};
    EXPECT_EQ(
        toJsonText(centre),
        R"({"centreCarte":"5678","centreCarteLibelle":"CENTRE","codeCentre":"5678","codeCentreLibelle":"CENTRE"})");
    TAsnAMO both{.caisse = "234", .codeCaisse = "234"};
    // Both read as caisse 234 and have the same `codeCaisse`, which makes them equal. The next
    // pair differs because one has no `codeCaisse` of its own.
    EXPECT_EQ(onlyCode, both);
    EXPECT_NE(onlyCaisse, onlyCode);
}

TEST(InformationAPI, writesNullsAndTheFactsMap) {
    InformationAPI info;
    // The blanks around the version must survive in both output forms.
    info.apiLecVitale = ApiLecVitale{.version = " 6.10 "};
    info.runningInfos = std::map<std::string, std::string>{{"X86 architecture", "false"}};
    EXPECT_EQ(toJsonText(info),
              R"({"apiLecVitale":{"version":" 6.10 ","tableLibVitale":null,"tableLibOrgDest":null,)"
              R"("tableHab":null},"runningInfos":{"X86 architecture":"false"}})");
    EXPECT_EQ(toText(info),
              "InformationAPI(apiLecVitale=InformationAPI.ApiLecVitale(version= 6.10 , "
              "tableLibVitale=null, "
              "tableLibOrgDest=null, tableHab=null), runningInfos={X86 architecture=false})");
}

// JSON text can be produced directly or by building a tree and serialising it. The two routes must
// agree byte for byte, so a change to the members or escaping of one has to be made in the other.
TEST(CardData, directJsonTextMatchesTheSerialisedTree) {
    TAsnDonneesVitale d;
    d.listeBenef = std::vector<TAsnBeneficiaire>(2);
    // The name mixes what a JSON writer must escape (quote, backslash, newline, tab, other control
    // characters) with a slash and multi-byte characters, where the two routes could easily
    // differ.
    d.listeBenef->at(0).ident =
        TAsnIdentification{.nomUsuel = "A\"B\\C\n\t\x01\x1f/é€", .dateNaissance = "19800101"};
    d.listeBenef->at(0).amo =
        TAsnAMO{.listePeriodesDroits = std::vector<TAsnPeriode>{{}}, .codeCaisse = "234"};
    d.listeBenef->at(0).mutuelle =
        TAsnMutuelle{.listeTypeContrat = std::vector<std::string>{"01", ""}};
    d.tech = TAsnInfosTechniques{.carteDeTest = true};
    Acknowledge a;
    a.codeWarnings = {CodeErreur::WAR_DONNEES_ADM};
    a.cardVitale = CardVitaleInfo{d};
    // Uses a negative number to compare how the sign is written.
    a.beneficiaireSelected = -3;
    a.error = AcknowledgeError{.codeErreur = CodeErreur::ERR_INCONNUE,
                               .trace = std::vector{mivora::support::StackFrame::here("x")}};
    // Map keys need escaping too, hence the quote in the key.
    InformationAPI info{.runningInfos = std::map<std::string, std::string>{{"k\"", "v"}}};
    EXPECT_EQ(toJsonText(a), boost::json::serialize(mivora::support::toJson(a)));
    EXPECT_EQ(toJsonText(info), boost::json::serialize(mivora::support::toJson(info)));
}
