// The desktop port as the CPS PIN provider and as the Vitale side's card windows.
#include <gtest/gtest.h>

#include "agent/system/DesktopCardWindows.hpp"
#include "agent/system/DesktopPinProvider.hpp"
#include "cps/CpsException.hpp"
#include "desktop/ScriptedDesktop.hpp"
#include "vitale/providers/DialogProviderPopup.hpp"
#include "vitale/utils/VitaleUtils.hpp"

namespace {

using mivora::agent::system::DesktopCpsCardWindow;
using mivora::agent::system::DesktopPinProvider;
using mivora::agent::system::DesktopVitaleCardWindow;
using mivora::desktop::testing::ScriptedDesktop;
namespace data = mivora::vitale::model::data;
namespace vmodel = mivora::vitale::model;

TEST(DesktopPinProvider, declaresItsAbilitiesAndCancelsWithTheCancelFailure) {
    ScriptedDesktop desktop;
    DesktopPinProvider provider(desktop, false);
    mivora::cps::PinProvider& asProvider = provider;
    EXPECT_EQ(asProvider.selectActivityAbility(), &provider);
    EXPECT_EQ(asProvider.actionsAbility(), &provider);

    desktop.pins = {std::string("1234")};
    EXPECT_EQ(provider.getPin(), std::optional<std::string>("1234"));
    EXPECT_THROW((void)provider.getPin(), mivora::cps::CancelException);

    provider.onDislodge();
    EXPECT_EQ(desktop.messages.back(), "Pas de carte disponible.");
    EXPECT_TRUE(desktop.icons.empty());
}

TEST(DesktopPinProvider, listsActivitiesByCompanyAndNationalId) {
    ScriptedDesktop desktop;
    DesktopPinProvider provider(desktop, false);
    mivora::cps::model::CpsCardInfo::CpsActivityPs a, b;
    a.structRaisSoc = "CABINET DES TILLEULS";
    a.structIdNat = "499700000011";
    desktop.activity = 1;
    EXPECT_EQ(provider.selectActivity({a, b}), 1);
    EXPECT_EQ(desktop.lastEntries,
              (std::vector<std::string>{"CABINET DES TILLEULS - 499700000011", "null - null"}));
}

TEST(DesktopPinProvider, itsTrayIconOffersQuitterOnlyWhenAskedAndAvailable) {
    for (bool systray : {false, true}) {
        for (bool tray : {false, true}) {
            ScriptedDesktop desktop;
            desktop.tray = tray;
            {
                DesktopPinProvider provider(desktop, systray);
                ASSERT_EQ(desktop.icons.size(), systray && tray ? 1u : 0u);
                if (desktop.icons.empty()) continue;
                const auto& icon = desktop.icons.front();
                EXPECT_EQ(icon.picture, "images/16X16.png");
                EXPECT_TRUE(icon.tooltip.empty());
                ASSERT_EQ(icon.menu.size(), 1u);
                EXPECT_EQ(icon.menu.front().label, "Quitter");
            }
            EXPECT_EQ(desktop.removed.size(), 1u);  // taken out with the provider
        }
    }
}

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

TEST(DesktopVitaleCardWindow, writesEachBeneficiaryAsNameFirstNameAndBirthDate) {
    struct Case {
        data::TAsnBeneficiaire b;
        std::string entry;
    };
    const std::vector<Case> cases{
        {beneficiary("DUPONT", "ALEX", "01021990"), "DUPONT ALEX - 01/02/1990"},
        {beneficiary("DUPONT", "ALEX", "900201"), "DUPONT ALEX - 01/02/90"},
        {beneficiary("DUPONT", std::nullopt, "01021990"), "DUPONT null - 01/02/1990"},
        {beneficiary("DUPONT", "ALEX", std::nullopt), "DUPONT ALEX - "},
        // Seven characters: neither form; the derived record holds nothing.
        {beneficiary("DUPONT", "ALEX", "0102199"), "DUPONT ALEX - null"},
    };
    for (const auto& c : cases) EXPECT_EQ(DesktopVitaleCardWindow::beneficiaireEntry(c.b), c.entry);

    ScriptedDesktop desktop;
    DesktopVitaleCardWindow window(desktop);
    desktop.beneficiary = 2;
    EXPECT_EQ(window.selectBeneficiaire({cases[0].b, cases[1].b, cases[2].b}), 2);
    EXPECT_EQ(desktop.lastEntries.size(), 3u);
}

TEST(DesktopCardWindows, routeThroughTheWindowProviderWithMarkup) {
    auto desktop = std::make_shared<ScriptedDesktop>();
    mivora::vitale::providers::DialogProviderPopup popup(
        std::make_shared<DesktopCpsCardWindow>(*desktop),
        std::make_shared<DesktopVitaleCardWindow>(*desktop));
    desktop->answer = false;
    EXPECT_FALSE(popup.waitUserAction("a\nb", vmodel::CardType::CPS));
    EXPECT_EQ(desktop->messages.back(), "<html>a<br/>b</html>");
    desktop->pins = {std::string("4321")};
    EXPECT_EQ(popup.getPin(std::nullopt), std::optional<std::string>("4321"));
    EXPECT_EQ(desktop->messages.back(), "<none>");

    vmodel::CardReaderInfo reader;
    reader.name = "Lecteur";
    reader.cardPresent = true;
    reader.readerType = vmodel::ReaderType::TYPE_VITALE;
    popup.setReaders({reader});
    ASSERT_EQ(desktop->lastReaders.size(), 1u);
    EXPECT_EQ(desktop->lastReaders[0].id, "Lecteur");
    EXPECT_EQ(desktop->lastReaders[0].text, "Lecteur (présente)");
    EXPECT_TRUE(desktop->lastReaders[0].vitaleCard);
    EXPECT_FALSE(desktop->lastReaders[0].cpsCard);
}

}  // namespace
