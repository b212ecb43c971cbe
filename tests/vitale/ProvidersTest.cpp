/*
 * Compares three ways of answering the questions raised while a card is read. NoDialogProvider
 * decides without a user and turns waits and errors into VitaleException. CancellingDialogProvider
 * answers each question as cancelled and lets errors pass quietly. DialogProviderConsole asks
 * through a ConsoleIo, here fed from a script, and inherits its rule that a question is repeated
 * until the answer fits or the input ends.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "vitale/VitaleException.hpp"
#include "vitale/providers/CancellingDialogProvider.hpp"
#include "vitale/providers/DialogProviderConsole.hpp"
#include "vitale/providers/NoDialogProvider.hpp"

using namespace mivora::vitale;
using namespace mivora::vitale::providers;
using model::CardType;
using model::data::TAsnBeneficiaire;

namespace {

// Builds a list from pairs of last and first name. `ident` is optional and has to be created
// before the names can be set.
std::vector<TAsnBeneficiaire> beneficiaires(
    std::initializer_list<std::pair<const char*, const char*>> names) {
    std::vector<TAsnBeneficiaire> list;
    for (auto [nom, prenom] : names) {
        TAsnBeneficiaire b;
        b.ident.emplace();
        b.ident->nomUsuel = nom;
        b.ident->prenomUsuel = prenom;
        list.push_back(b);
    }
    return list;
}

// Runs the action and returns a copy of the VitaleException it throws, so a test can look at both
// message and code. If nothing is thrown the test is marked as failed but goes on with a
// placeholder; exceptions of other types pass through.
template <class F>
VitaleException failureOf(F&& f) {
    try {
        f();
    } catch (const VitaleException& e) {
        return e;
    }
    ADD_FAILURE() << "no VitaleException";
    return VitaleException("", 0);
}

TEST(NoDialogProvider, takesTheFirstBeneficiaryAndTurnsWaitsAndErrorsIntoFailures) {
    NoDialogProvider none;
    // The answer is an index into the list, not the beneficiary itself, so the first one is 0.
    EXPECT_EQ(none.selectBeneficiaire(beneficiaires({{"A", "a"}, {"B", "b"}, {"C", "c"}})), 0);
    auto wait = failureOf([&] {
        (void)none.waitUserAction("Veuillez insérer votre carte Vitale dans le lecteur",
                                  CardType::VITALE);
    });
    EXPECT_STREQ(wait.what(), "Veuillez insérer votre carte Vitale dans le lecteur");
    // 11 is the code of ERR_CARTE_ABSENTE: with nobody to insert a card, a request to wait means
    // that the card is missing.
    EXPECT_EQ(wait.getCodeRetour(), 11);
    auto error = failureOf([&] { none.showError("Erreur", CardType::CPS); });
    EXPECT_STREQ(error.what(), "VITALE : Erreur");
    EXPECT_EQ(error.getCodeRetour(), 10);
}

TEST(CancellingDialogProvider, withoutDesktopEveryQuestionIsCancelled) {
    CancellingDialogProvider cancelling;
    EXPECT_EQ(cancelling.getPin("Il vous reste 2 essai(s)"), std::nullopt);
    EXPECT_FALSE(cancelling.waitUserAction("Veuillez insérer votre carte Vitale dans le lecteur",
                                           CardType::VITALE));
    // An empty result means cancelled and must stay distinct from index 0, which would choose the
    // first beneficiary.
    EXPECT_EQ(cancelling.selectBeneficiaire(beneficiaires({{"A", "a"}, {"B", "b"}})), std::nullopt);
    EXPECT_NO_THROW(cancelling.showError("Erreur", CardType::VITALE));
}

// Each member is built from those before it: the streams, then `io`, then `provider`. Reordering
// the declarations would hand a constructor an object that does not exist yet.
struct ScriptedConsole {
    explicit ScriptedConsole(std::string input, bool console = true)
        : in(std::move(input)), io(in, out, false, console), provider(io) {}
    std::istringstream in;
    std::ostringstream out;
    ConsoleIo io;
    DialogProviderConsole provider;
};

// "123" is too short and is asked for again. The remaining-tries message passed to getPin() is
// left out of the output, and so is the typed PIN.
TEST(DialogProviderConsole, asksForAPinOfAtLeastFourCharactersWithoutShowingTheMessage) {
    ScriptedConsole c("123\n4321\n");
    EXPECT_EQ(c.provider.getPin("Il vous reste 2 essai(s)"), "4321");
    EXPECT_EQ(c.out.str().find("essai"), std::string::npos);
    EXPECT_EQ(c.out.str().find("Code pin de la carte CPS : "), 0U);
    EXPECT_EQ(c.out.str().find("4321"), std::string::npos);
}

TEST(DialogProviderConsole, listsBeneficiariesAndReadsAnIndexInRange) {
    // Four entries allow 0 to 3, so "4" is out of range and "un" is no number; "2" is the first
    // answer that fits.
    ScriptedConsole c("4\nun\n2\n");
    auto list = beneficiaires({{"DUPONT", "Anne"}, {"DUPONT", "Paul"}, {"MARTIN", "Léa"}});
    // An entry without identity is still listed, as "null null", so that the numbers shown keep
    // matching the positions in the list.
    list.push_back(TAsnBeneficiaire{});
    EXPECT_EQ(c.provider.selectBeneficiaire(list), 2);
    EXPECT_EQ(c.out.str().find(
                  "Selectionnez l'index du bénéficiaire : \n0 - DUPONT Anne\n1 - DUPONT Paul\n"
                  "2 - MARTIN Léa\n3 - null null\n"),
              0U);
}

TEST(DialogProviderConsole, waitsForAYesOrNoAndWritesErrorsAsTheyStand) {
    ScriptedConsole c("o\nN\n");
    EXPECT_TRUE(c.provider.waitUserAction("Veuillez insérer votre carte Vitale dans le lecteur",
                                          CardType::VITALE));
    EXPECT_FALSE(c.provider.waitUserAction("Encore", CardType::CPS));
    EXPECT_NE(c.out.str().find("Veuillez insérer votre carte Vitale dans le lecteur: "),
              std::string::npos);
    // On a console the error is written exactly as given, with no newline and with its percent
    // signs untouched. When the output is not a console, as in the second case, a newline ends the
    // message.
    ScriptedConsole console("");
    console.provider.showError("100% %CLIENTNAME%", CardType::VITALE);
    EXPECT_EQ(console.out.str(), "100% %CLIENTNAME%");
    ScriptedConsole piped("", false);
    piped.provider.showError("Erreur", CardType::VITALE);
    EXPECT_EQ(piped.out.str(), "Erreur\n");
}

TEST(DialogProviderConsole, endOfInputFailsInsteadOfAskingForever) {
    // The short PIN uses up the only line. The questions after it use the same exhausted stream,
    // which shows that the end of input stays an error on each later question.
    ScriptedConsole c("12\n");
    EXPECT_THROW((void)c.provider.getPin(std::nullopt), ConsoleClosed);
    EXPECT_THROW((void)c.provider.waitUserAction("Carte", CardType::VITALE), ConsoleClosed);
    EXPECT_THROW((void)c.provider.selectBeneficiaire(beneficiaires({{"A", "a"}, {"B", "b"}})),
                 ConsoleClosed);
}

}  // namespace
