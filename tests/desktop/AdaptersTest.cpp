// The desktop's windows as the CPS PIN provider and as the Vitale side's dialog provider.
#include <gtest/gtest.h>

#include "agent/system/DesktopDialogProvider.hpp"
#include "agent/system/DesktopPinProvider.hpp"
#include "cps/CpsExceptions.hpp"
#include "desktop/ScriptedWindows.hpp"

namespace {

using mivora::agent::system::DesktopDialogProvider;
using mivora::agent::system::DesktopPinProvider;
using mivora::desktop::testing::ScriptedCpsCardWindow;
using mivora::desktop::testing::ScriptedPinWindow;
using mivora::desktop::testing::ScriptedTray;
using mivora::desktop::testing::ScriptedVitaleCardWindow;
namespace data = mivora::vitale::model::data;
namespace vmodel = mivora::vitale::model;

// The provider answers both ability queries with itself, so a caller holding only the base
// interface can reach the activity choice and the card actions.
TEST(DesktopPinProvider, declaresItsAbilitiesAndCancelsWithTheCancelFailure) {
    ScriptedTray tray;
    ScriptedPinWindow window;
    DesktopPinProvider provider(tray, window, false);
    mivora::cps::PinProvider& asProvider = provider;
    EXPECT_EQ(asProvider.selectActivityAbility(), &provider);
    EXPECT_EQ(asProvider.actionsAbility(), &provider);

    window.pins = {std::string("1234")};
    EXPECT_EQ(provider.getPin(), std::optional<std::string>("1234"));
    // The single scripted PIN was used up by the call before. A window that gives no PIN reaches
    // the caller as CancelException, not as an empty optional.
    EXPECT_THROW((void)provider.getPin(), mivora::cps::CancelException);

    provider.onDislodge();
    EXPECT_EQ(window.messages.back(), "Pas de carte disponible.");
    // The provider was built with its last argument false, so it must not have touched the
    // notification area, even after the card was taken out.
    EXPECT_TRUE(tray.icons.empty());
}

TEST(DesktopPinProvider, listsActivitiesByCompanyAndNationalId) {
    ScriptedTray tray;
    ScriptedPinWindow window;
    DesktopPinProvider provider(tray, window, false);
    // Activity b keeps its fields unset, to show that a missing company name or number is written
    // as the word null and does not shorten the entry.
    mivora::cps::model::CpsCardInfo::CpsActivityPs a, b;
    a.structRaisSoc = "CABINET DES TILLEULS";
    a.structIdNat = "499700000011";
    window.activity = 1;
    // The window's scripted index comes back unchanged: 1 means the second activity of the list.
    EXPECT_EQ(provider.selectActivity({a, b}), 1);
    EXPECT_EQ(window.lastEntries,
              (std::vector<std::string>{"CABINET DES TILLEULS - 499700000011", "null - null"}));
}

// Asked for, the icon goes to the notification area also when there is none yet: the area keeps
// it for one that comes later.
TEST(DesktopPinProvider, itsTrayIconOffersQuitterOnlyWhenAsked) {
    for (bool systray : {false, true}) {
        for (bool tray : {false, true}) {
            ScriptedTray area;
            ScriptedPinWindow window;
            area.tray = tray;
            {
                // The provider lives in its own block so that its destructor has run before the
                // removal is checked after it.
                DesktopPinProvider provider(area, window, systray);
                ASSERT_EQ(area.icons.size(), systray ? 1u : 0u);
                // Without an icon there is nothing to remove, so this also skips the check after
                // the block.
                if (area.icons.empty()) continue;
                const auto& icon = area.icons.front();
                EXPECT_EQ(icon.picture, "images/16X16.png");
                EXPECT_TRUE(icon.tooltip.empty());
                ASSERT_EQ(icon.menu.size(), 1u);
                EXPECT_EQ(icon.menu.front().label, "Quitter");
            }
            EXPECT_EQ(area.removed.size(), 1u);  // taken out with the provider
        }
    }
}

// Builds a beneficiary with only its identification set. Passing nullopt leaves that field absent,
// which the entry text treats differently from a value it cannot read.
data::TAsnBeneficiaire beneficiary(std::optional<std::string> nom,
                                   std::optional<std::string> prenom,
                                   std::optional<std::string> dateNaissance) {
    data::TAsnIdentification ident;
    ident.nomUsuel = std::move(nom);
    ident.prenomUsuel = std::move(prenom);
    ident.dateNaissance = std::move(dateNaissance);
    data::TAsnBeneficiaire b;
    b.ident = ident;
    return b;
}

TEST(DesktopDialogProvider, writesEachBeneficiaryAsNameFirstNameAndBirthDate) {
    struct Case {
        data::TAsnBeneficiaire b;
        std::string entry;
    };
    // Eight digits are read as day, month, year: 01021990 gives 01/02/1990. Six digits are read as
    // year, month, day: 900201 gives 01/02/90. An absent first name is written as null, but an
    // absent date leaves nothing after the dash; only a date of another length gives null there.
    const std::vector<Case> cases{
        {beneficiary("DUPONT", "ALEX", "01021990"), "DUPONT ALEX - 01/02/1990"},
        {beneficiary("DUPONT", "ALEX", "900201"), "DUPONT ALEX - 01/02/90"},
        {beneficiary("DUPONT", std::nullopt, "01021990"), "DUPONT null - 01/02/1990"},
        {beneficiary("DUPONT", "ALEX", std::nullopt), "DUPONT ALEX - "},
        // Seven characters: neither form; the derived record holds nothing.
        {beneficiary("DUPONT", "ALEX", "0102199"), "DUPONT ALEX - null"},
    };
    for (const auto& c : cases) EXPECT_EQ(DesktopDialogProvider::beneficiaireEntry(c.b), c.entry);

    ScriptedCpsCardWindow cps;
    ScriptedVitaleCardWindow vitale;
    DesktopDialogProvider provider(cps, vitale);
    // The scripted answer is a zero-based index, so 2 stands for the third beneficiary, and the
    // provider hands it back as it is.
    vitale.beneficiary = 2;
    EXPECT_EQ(provider.selectBeneficiaire({cases[0].b, cases[1].b, cases[2].b}), 2);
    EXPECT_EQ(vitale.lastEntries,
              (std::vector<std::string>{cases[0].entry, cases[1].entry, cases[2].entry}));
}

// The recorded calls show both the window chosen and the exact text it got. Messages for waiting
// and errors are wrapped in html tags, and a line break in them becomes a br tag; a space before
// the break stays.
TEST(DesktopDialogProvider, routesEachRequestToItsWindowInMarkup) {
    ScriptedCpsCardWindow cps;
    ScriptedVitaleCardWindow vitale;
    DesktopDialogProvider provider(cps, vitale);
    cps.pins = {std::string("1234")};
    vitale.beneficiary = 1;
    EXPECT_EQ(provider.getPin(std::nullopt), std::optional<std::string>("1234"));
    EXPECT_TRUE(provider.waitUserAction("Veuillez insérer votre carte CPS dans le lecteur",
                                        vmodel::CardType::CPS));
    EXPECT_TRUE(provider.waitUserAction("Veuillez introduite une carte vitale \nafin de détecter",
                                        vmodel::CardType::VITALE));
    // The error carries the CPS card type, yet it is the Vitale window that records it below. For
    // waitUserAction the type does choose the window.
    provider.showError("Erreur", vmodel::CardType::CPS);
    EXPECT_EQ(provider.selectBeneficiaire(
                  {beneficiary("A", "a", std::nullopt), beneficiary("B", "b", std::nullopt)}),
              1);
    // One list of readers goes to both windows, so each call list ends with its own setReaders
    // entry.
    provider.setReaders({vmodel::CardReaderInfo{}});
    EXPECT_EQ(cps.calls, (std::vector<std::string>{
                             "getPin <none>",
                             "wait <html>Veuillez insérer votre carte CPS dans le lecteur</html>",
                             "setReaders 1"}));
    EXPECT_EQ(vitale.calls,
              (std::vector<std::string>{
                  "wait <html>Veuillez introduite une carte vitale <br/>afin de détecter</html>",
                  "showError <html>Erreur</html>", "select 2", "setReaders 1"}));

    // A refusal in the window must come back as false. The text also checks a line break with no
    // space before it.
    cps.answer = false;
    EXPECT_FALSE(provider.waitUserAction("a\nb", vmodel::CardType::CPS));
    EXPECT_EQ(cps.calls.back(), "wait <html>a<br/>b</html>");
    cps.pins = {std::string("4321")};
    // The PIN message is passed on as plain text, without the html wrapping that waitUserAction
    // adds.
    EXPECT_EQ(provider.getPin("Il vous reste 2 essai(s)"), std::optional<std::string>("4321"));
    EXPECT_EQ(cps.calls.back(), "getPin Il vous reste 2 essai(s)");
}

// The reader's name serves as the entry's id, and the text adds the card's presence to it.
// TYPE_VITALE must set the Vitale flag alone, since the windows tell the two card kinds apart by
// these flags.
TEST(DesktopDialogProvider, givesBothWindowsTheReadersAsTheyListThem) {
    ScriptedCpsCardWindow cps;
    ScriptedVitaleCardWindow vitale;
    DesktopDialogProvider provider(cps, vitale);
    vmodel::CardReaderInfo reader;
    reader.name = "Lecteur";
    reader.cardPresent = true;
    reader.readerType = vmodel::ReaderType::TYPE_VITALE;
    provider.setReaders({reader});
    // The loop takes pointers to the windows' own records, so both are held to the same
    // expectations without copying the lists.
    for (const auto* readers : {&cps.lastReaders, &vitale.lastReaders}) {
        ASSERT_EQ(readers->size(), 1u);
        EXPECT_EQ((*readers)[0].id, "Lecteur");
        EXPECT_EQ((*readers)[0].text, "Lecteur (présente)");
        EXPECT_TRUE((*readers)[0].vitaleCard);
        EXPECT_FALSE((*readers)[0].cpsCard);
    }
}

}  // namespace
