/*
 * Checks how labels from the card library's dictionary are filled into card data. A card is read
 * from an XML fixture or built by hand, then VitalePopulator walks it and calls a lookup with a
 * table number, a key and an index. In most tests that lookup goes through the real dictionary
 * code to a simulated library, which records its calls. The tests compare that record as well as
 * the labels, so the order of the walk and the way keys are put together are both fixed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string_view>

#include "ApiLecSimFixture.hpp"
#include "vitale/internal/DictionnaireLibelle.hpp"
#include "vitale/internal/JNApiLec.hpp"
#include "vitale/internal/VitalePopulator.hpp"
#include "vitale/internal/VitaleXmlMapper.hpp"

using namespace mivora::vitale::internal;
using namespace mivora::vitale::model;
using ::testing::ElementsAreArray;
using vitale_test::ApiLecSim;

namespace {

// Reads the fixture in binary mode so that the parser gets its bytes unchanged.
CardVitaleInfo fullCard() {
    std::ifstream in(vitale_test::fixturesDir() + "/card-full.xml", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    auto xml = s.str();
    // The reader is given a view of `xml`, not a copy, so the string has to outlive the call.
    return {VitaleXmlMapper().readValue(
        {reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()})};
}

// Joins the simulated library, the API wrapper and the lookup in one object, so a test can
// populate a card and then ask which dictionary calls were made.
struct Labels {
    ApiLecSim sim;
    JNApiLec api{[] { return ApiLecLibrary::open(vitale_test::simLibrary()); }};
    // Captures `this` to reach `api`, so the lookup is usable only while this object lives and
    // must not be carried over to a copy of it.
    VitalePopulator::Lookup lookup = [this](std::int32_t table, std::string_view key,
                                            std::int32_t index) {
        return getDictionnaireLibelle(api, "/etc/opt/santesocial/api_lec/", table, key, index);
    };

    Labels() {
        // The scenario maps table number to key to label. A key with a second code joins the two
        // with a bar: "2|2026010120261231" answers table 12, code 2. Keys not listed here have no
        // label, which the tests use to see labels become absent.
        sim.scenario({{"dictionaryFullArea", true},
                      {"dictionary",
                       {{"1", {{"01", "RÉGIME GÉNÉRAL"}, {"01234", "CAISSE D'ESSAI"}}},
                        {"2", {{"012345678", "CENTRE D'ESSAI"}}},
                        {"7", {{"22", "Docteur"}}},
                        {"12", {{"2|2026010120261231", "DROITS 2026"}}}}}});
    }

    /// table, code and second code of each dictionary call, in order.
    std::vector<std::string> lookups() const {
        std::vector<std::string> out;
        for (const auto& line : sim.calls()) {
            // Cuts the part between the two marks out of a recorded line, without the blank before
            // "table=": " table=1 code=01 code2= size=9" gives "table=1 code=01 code2=". A
            // recorded call has to contain both marks.
            auto from = line.find(" table="), to = line.find(" size=");
            out.push_back(line.substr(from + 1, to - from - 1));
        }
        return out;
    }
};

}  // namespace

TEST(VitalePopulator, looksEveryLabelUpInWalkOrderWithItsComposedKey) {
    Labels labels;
    auto card = fullCard();
    // A reference into the card, so the two changes below reach the object that is populated.
    auto& first = card.data->listeBenef->at(0);
    first.amo->infoComplLibelle = "FROM THE CARD";   // no label in the dictionary: becomes absent
    first.amo->codeCaisseLibelle = "FROM THE CARD";  // no code: kept
    VitalePopulator().populate(card, labels.lookup);

    // The match is exact and ordered: a missing, extra or moved lookup fails. Keys grow along the
    // hierarchy, as in 01 for the scheme, 01234 for the fund and 012345678 for the centre. In
    // table 12 the second code holds the dates run together, or just one date as in 20270101.
    // Repeated keys, such as 03111, are looked up again rather than remembered.
    EXPECT_THAT(labels.lookups(),
                ElementsAreArray({
                    // first beneficiary: AMO
                    "table=6 code=0 code2=",
                    "table=1 code=01 code2=",
                    "table=1 code=01234 code2=",
                    "table=3 code=01 code2=",
                    "table=18 code=3 code2=",
                    "table=12 code=1 code2=2024010120241231",
                    "table=11 code=1 code2=",
                    "table=2 code=012345678 code2=",
                    "table=12 code=1 code2=2025010120251231",
                    "table=12 code=2 code2=2026010120261231",
                    "table=12 code=2 code2=20270101",
                    // mutual, complementary, CMU
                    "table=19 code=A code2=",
                    "table=12 code=1 code2=2026010120261231",
                    "table=16 code=2 code2=",
                    "table=20 code=3 code2=",
                    "table=15 code=4 code2=",
                    "table=12 code=1 code2=2026010120261231",
                    "table=14 code=R1 code2=",
                    "table=20 code=5 code2=",
                    "table=19 code=C code2=",
                    "table=13 code=2 code2=",
                    "table=12 code=1 code2=2026010120261231",
                    // second: scheme 03 reads the fund through codeCaisse, centres are "OC"
                    "table=6 code=6 code2=",
                    "table=1 code=03 code2=",
                    "table=1 code=03111 code2=",
                    "table=3 code=10 code2=",
                    "table=1 code=03111 code2=",
                    "table=17 code=7 code2=",
                    "table=12 code=1 code2=2026010120260630",
                    // third: scheme 02 looks no centre up
                    "table=1 code=02 code2=",
                    "table=1 code=02555 code2=",
                    "table=3 code=123 code2=",
                }));

    const auto& amo = *first.amo;
    EXPECT_EQ(amo.codeRegimeLibelle, "RÉGIME GÉNÉRAL");
    EXPECT_EQ(amo.caisseLibelle, "CAISSE D'ESSAI");
    EXPECT_EQ(amo.centreCarteLibelle, "CENTRE D'ESSAI");
    EXPECT_FALSE(amo.infoComplLibelle);
    EXPECT_EQ(amo.codeCaisseLibelle, "FROM THE CARD");
    // Code and dates both take part in the key. The scenario has a label only for code 2 with
    // these 2026 dates, so this period gets one and the period before it stays without.
    EXPECT_EQ(amo.listePeriodesDroits->at(1).periodeLibelle, "DROITS 2026");
    EXPECT_FALSE(amo.listePeriodesDroits->at(0).periodeLibelle);
    const auto& second = *card.data->listeBenef->at(1).amo;
    // "OC" is not a dictionary answer: the list above shows no table 2 call for this beneficiary.
    EXPECT_EQ(second.centreCarteLibelle, "OC");
    EXPECT_EQ(second.codeCentreLibelle, "OC");
    EXPECT_FALSE(card.data->listeBenef->at(2).amo->centreCarteLibelle);
}

// Padding counts characters, not bytes. One "é" takes two bytes in UTF-8 and still gets its
// leading zero, while "éé" is complete. Longer codes pass through uncut.
TEST(VitalePopulator, theManagementCodeIsPaddedToTwoCharacters) {
    for (auto [code, key] : std::initializer_list<std::pair<const char*, const char*>>{
             {"1", "01"},
             {"\u00e9", "0\u00e9"},
             {"10", "10"},
             {"\u00e9\u00e9", "\u00e9\u00e9"},
             {"123", "123"}}) {
        CardVitaleInfo card{data::TAsnDonneesVitale{}};
        card.data->listeBenef = std::vector<data::TAsnBeneficiaire>(1);
        card.data->listeBenef->at(0).amo = data::TAsnAMO{.codeGestion = code};
        std::vector<std::string> keys;
        // A plain lambda stands in for the dictionary here: it keeps the keys of table 3, where
        // the management code is looked up, and answers that nothing has a label.
        VitalePopulator().populate(card, [&](std::int32_t table, std::string_view k, std::int32_t) {
            if (table == 3) keys.emplace_back(k);
            return std::nullopt;
        });
        // Comparing the whole list also proves that the code is looked up exactly once.
        EXPECT_EQ(keys, std::vector<std::string>{key}) << code;
    }
}

TEST(VitalePopulator, cpsStateGetsItsCivilityLabel) {
    Labels labels;
    // State 0 gives a valid list of card states; only the civility code leads to a lookup.
    CardCpsInfo cps{.codeCivilite = "22", .etatsCarte = CardCpsInfo::getEtats(0)};
    VitalePopulator().populate(cps, labels.lookup);
    EXPECT_THAT(labels.lookups(), ElementsAreArray({"table=7 code=22 code2="}));
    EXPECT_EQ(cps.codeCiviliteLibelle, "Docteur");
}

TEST(VitalePopulator, aCentreWithoutANumericSchemeStopsTheWalkKeepingWhatWasFilled) {
    // None of these four is a plain whole number: one is absent, one is letters, one a sign
    // without digits and one has a decimal point.
    for (const std::optional<std::string>& regime :
         {std::optional<std::string>(), std::optional<std::string>("RG"),
          std::optional<std::string>("+"), std::optional<std::string>("1.0")}) {
        SCOPED_TRACE(regime.value_or("<absent>"));
        Labels labels;
        CardVitaleInfo card{data::TAsnDonneesVitale{}};
        card.data->listeBenef = std::vector<data::TAsnBeneficiaire>(2);
        card.data->listeBenef->at(0).amo = data::TAsnAMO{
            .qualBenef = "0", .codeRegime = regime, .infoCompl = "1", .centreCarte = "5678"};
        // Were the walk to reach this second beneficiary, its quality code would add another
        // "table=6 code=0" call, which the exact comparison would catch.
        card.data->listeBenef->at(1).amo = data::TAsnAMO{.qualBenef = "0"};
        // The error leaves populate() as std::invalid_argument, so a caller must be ready for a
        // card that is only partly labelled.
        EXPECT_THROW(VitalePopulator().populate(card, labels.lookup), std::invalid_argument);
        // The quality label before the centre is looked up; nothing after it is.
        std::vector<std::string> expected{"table=6 code=0 code2="};
        // A scheme that is present is looked up as it stands, even "RG"; it only has to be a
        // number once the centre key is built. An absent one causes no call.
        if (regime) expected.push_back("table=1 code=" + *regime + " code2=");
        expected.push_back("table=11 code=1 code2=");
        EXPECT_THAT(labels.lookups(), ElementsAreArray(expected));
    }
}
