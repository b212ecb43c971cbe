// The card windows on Qt's offscreen platform: what they show, and the keys and buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>
#include <cstdlib>
#include <future>
#include <tuple>

#include "desktop/qt/CardWindowViews.hpp"
#include "desktop/qt/PinWindowView.hpp"
#include "desktop/qt/QtDesktop.hpp"

namespace mivora::desktop::qt {
namespace {

template <class View>
View* window() {
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* view = dynamic_cast<View*>(widget)) return view;
    return nullptr;
}

// Runs the event loop until the future is ready.
template <class T>
T answered(std::future<T>& future) {
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        20000));
    return future.get();
}

template <class View>
View* shown() {
    View* view = nullptr;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            view = window<View>();
            return view && view->isVisible();
        },
        20000));
    return view;
}

class CardWindowViews : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The offscreen platform stands for a display.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("DISPLAY", ":offscreen", 1);
        desktop_ = QtDesktop::open().release();
        ASSERT_NE(desktop_, nullptr);
    }
    static void TearDownTestSuite() { delete desktop_; }

    static ReaderAccess oneReader() {
        return ReaderAccess{[] {
                                return std::vector<ReaderEntry>{{"1", "1 - R (présente)", true}};
                            },
                            [](const std::string&) {}};
    }

    static QtDesktop* desktop_;
};
QtDesktop* CardWindowViews::desktop_ = nullptr;

void expectCardWindow(const QWidget& w) {
    EXPECT_EQ(w.size(), QSize(514, 337));
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
}

// A window and its picture cost nothing until needed: each is built when it is first shown,
// with what it was told before.
TEST_F(CardWindowViews, eachWindowIsBuiltWhenFirstShownWithWhatItWasToldBefore) {
    auto drawn = [] {
        QCoreApplication::sendPostedEvents();
        return std::tuple(window<PinWindowView>(), window<VitaleCardWindowView>(),
                          window<CpsCardWindowView>());
    };
    EXPECT_EQ(drawn(), std::tuple(nullptr, nullptr, nullptr));
    const std::vector<ReaderEntry> readers{{"a", "Lecteur A", true, true, false},
                                           {"b", "Lecteur B", false}};
    EXPECT_EQ(desktop_->vitaleCardWindow().setReaders(readers), std::optional<std::string>("a"));
    EXPECT_EQ(drawn(), std::tuple(nullptr, nullptr, nullptr));

    desktop_->vitaleCardWindow().showError("Erreur de lecture");
    auto [pin, vitale, cps] = drawn();
    EXPECT_EQ(pin, nullptr);
    EXPECT_EQ(cps, nullptr);
    ASSERT_NE(vitale, nullptr);
    expectCardWindow(*vitale);
    EXPECT_TRUE(vitale->isVisible());
    EXPECT_EQ(vitale->messageLabel()->text(), "Erreur de lecture");
    ASSERT_EQ(vitale->cardReaderList()->count(), 2);
    EXPECT_EQ(vitale->cardReaderList()->itemText(0), "Lecteur A");

    desktop_->cpsCardWindow().showError("Erreur CPS");
    desktop_->pinWindow().showError("Pas de carte disponible.", oneReader());
    auto [pinNow, vitaleNow, cpsNow] = drawn();
    EXPECT_EQ(vitaleNow, vitale);
    for (CardWindowWidget* w :
         {static_cast<CardWindowWidget*>(pinNow), static_cast<CardWindowWidget*>(cpsNow)}) {
        ASSERT_NE(w, nullptr);
        expectCardWindow(*w);
        EXPECT_TRUE(w->isVisible());
    }
    EXPECT_EQ(pinNow->messageLabel()->text(), "Pas de carte disponible.");
    EXPECT_EQ(cpsNow->messageLabel()->text(), "Erreur CPS");
}

TEST_F(CardWindowViews, pinWindowTakesThePinWithEnterAndForgetsIt) {
    auto pin =
        std::async(std::launch::async, [] { return desktop_->pinWindow().getPin(oneReader()); });
    auto* view = shown<PinWindowView>();
    ASSERT_NE(view, nullptr);
    expectCardWindow(*view);
    EXPECT_EQ(view->windowTitle(), "CPS");
    EXPECT_EQ(view->accessibleName(), "CPS ");
    EXPECT_EQ(view->accessibleDescription(), "Orvenel CPS frame");
    EXPECT_EQ(view->pinPasswordField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(view->pinLabel()->text(), "Code Pin");
    EXPECT_TRUE(view->pinPasswordField()->isVisible());
    EXPECT_FALSE(view->cardReaderList()->isVisible());
    EXPECT_FALSE(view->structureList()->isVisible());
    QTest::keyClicks(view->pinPasswordField(), "1234");
    QTest::keyClick(view->pinPasswordField(), Qt::Key_Return);
    EXPECT_EQ(answered(pin), std::optional<std::string>("1234"));
    EXPECT_TRUE(view->pinPasswordField()->text().isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->isVisible(); }, 20000));
}

TEST_F(CardWindowViews, pinWindowWithoutReaderShowsTheMessageAndTheButtonsOnly) {
    ReaderAccess none{[] { return std::vector<ReaderEntry>{}; }, [](const std::string&) {}};
    auto pin = std::async(std::launch::async, [&] { return desktop_->pinWindow().getPin(none); });
    auto* view = shown<PinWindowView>();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return view->messageLabel()->text() == "Erreur lors de la recheche de lecteur."; },
        20000));
    EXPECT_FALSE(view->pinPasswordField()->isVisible());
    EXPECT_FALSE(view->cardReaderList()->isVisible());
    EXPECT_EQ(view->okButton()->text(), "Valider");
    EXPECT_EQ(view->cancelButton()->text(), "Annuler");
    EXPECT_LT(view->cancelButton()->x(), view->okButton()->x());
    QTest::mouseClick(view->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(answered(pin), std::nullopt);
}

TEST_F(CardWindowViews, pinWindowActivityChoice) {
    const std::vector<std::string> activities{"Cabinet A - 1", "Cabinet B - 2", "Cabinet C - 3"};
    auto chosen = std::async(std::launch::async,
                             [&] { return desktop_->pinWindow().selectActivity(activities); });
    auto* view = shown<PinWindowView>();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->structureList()->count() == 3; }, 20000));
    EXPECT_EQ(view->structureLabel()->text(), "Structure");
    EXPECT_EQ(view->structureList()->itemText(1), "Cabinet B - 2");
    EXPECT_FALSE(view->pinPasswordField()->isVisible());
    view->structureList()->setCurrentIndex(2);
    QTest::mouseClick(view->okButton(), Qt::LeftButton);
    EXPECT_EQ(answered(chosen), 2);
}

TEST_F(CardWindowViews, vitaleWindowBeneficiaryChoice) {
    const std::vector<std::string> entries{"A a - 01/02/1990", "B b - 03/04/2000", "C c - "};
    auto chosen = std::async(std::launch::async, [&] {
        return desktop_->vitaleCardWindow().selectBeneficiaire(entries);
    });
    auto* view = shown<VitaleCardWindowView>();
    ASSERT_NE(view, nullptr);
    expectCardWindow(*view);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->beneficiaireList()->count() == 3; }, 20000));
    EXPECT_EQ(view->messageLabel()->text(), "Veuillez sélectionner un bénéficiaire");
    EXPECT_EQ(view->beneficiaireLabel()->text(), "Bénéficiaires");
    EXPECT_TRUE(view->beneficiaireList()->isVisible());
    EXPECT_FALSE(view->cardReaderList()->isVisible());
    view->beneficiaireList()->setCurrentIndex(2);
    QTest::mouseClick(view->okButton(), Qt::LeftButton);
    EXPECT_EQ(answered(chosen), std::optional<int>(2));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->beneficiaireList()->isVisible(); }, 20000));
}

TEST_F(CardWindowViews, vitaleWindowShowsMarkupOnTwoLines) {
    auto ok = std::async(std::launch::async, [] {
        return desktop_->vitaleCardWindow().waitUserAction(
            "<html>Veuillez introduite<br/>une carte</html>");
    });
    auto* view = shown<VitaleCardWindowView>();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return view->messageLabel()->text().contains("<br/>"); }, 20000));
    EXPECT_EQ(view->messageLabel()->textFormat(), Qt::RichText);
    QTest::mouseClick(view->okButton(), Qt::LeftButton);
    EXPECT_TRUE(answered(ok));
}

TEST_F(CardWindowViews, cpsCardWindowAsksAgainForAnEmptyPin) {
    auto pin = std::async(std::launch::async,
                          [] { return desktop_->cpsCardWindow().getPin(std::nullopt); });
    auto* view = shown<CpsCardWindowView>();
    ASSERT_NE(view, nullptr);
    expectCardWindow(*view);
    EXPECT_FALSE(view->messageLabel()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->pinPasswordField()->isVisible(); }, 20000));
    QTest::mouseClick(view->okButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return view->messageLabel()->text() == "Veuillez saisir un code pin."; }, 20000));
    EXPECT_TRUE(view->isVisible());
    QTest::keyClicks(view->pinPasswordField(), "0000");
    QTest::keyClick(view->pinPasswordField(), Qt::Key_Enter);
    EXPECT_EQ(answered(pin), std::optional<std::string>("0000"));
}

// Escape where the keyboard is when the window opens: every window answers as "Annuler".
TEST_F(CardWindowViews, escapeAnswersEveryCardWindowAsCancel) {
    auto pin =
        std::async(std::launch::async, [] { return desktop_->pinWindow().getPin(oneReader()); });
    auto* pinView = shown<PinWindowView>();
    ASSERT_NE(pinView, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pinView->focusWidget() != nullptr; }, 20000));
    EXPECT_EQ(pinView->focusWidget(), pinView->pinPasswordField());
    QTest::keyClicks(pinView->pinPasswordField(), "12");
    QTest::keyClick(pinView->focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(answered(pin), std::nullopt);

    auto ok = std::async(std::launch::async, [] {
        return desktop_->vitaleCardWindow().waitUserAction("Insérez la carte");
    });
    auto* vitaleView = shown<VitaleCardWindowView>();
    ASSERT_NE(vitaleView, nullptr);
    QTest::keyClick(vitaleView->okButton(), Qt::Key_Escape);
    EXPECT_FALSE(answered(ok));

    auto cpsPin = std::async(std::launch::async,
                             [] { return desktop_->cpsCardWindow().getPin(std::nullopt); });
    auto* cpsView = shown<CpsCardWindowView>();
    ASSERT_NE(cpsView, nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return cpsView->focusWidget() == cpsView->pinPasswordField(); }, 20000));
    QTest::keyClicks(cpsView->pinPasswordField(), "99");
    QTest::keyClick(cpsView->pinPasswordField(), Qt::Key_Escape);
    EXPECT_EQ(answered(cpsPin), std::nullopt);
}

// "Annuler" gives back what the window system holds for a window (its native window and the
// store of its drawn contents); the next question shows the same window again, in place.
// "Valider" only hides it.
TEST_F(CardWindowViews, cancelReleasesTheWindowAndTheNextQuestionShowsItAgainInPlace) {
    auto ask = [] {
        return std::async(std::launch::async, [] {
            return desktop_->vitaleCardWindow().waitUserAction("Insérez la carte");
        });
    };
    auto first = ask();
    auto* view = shown<VitaleCardWindowView>();
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->windowHandle(), nullptr);
    const auto place = view->geometry();
    QTest::keyClick(view->okButton(), Qt::Key_Escape);
    EXPECT_FALSE(answered(first));
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->windowHandle() == nullptr; }, 20000));
    EXPECT_FALSE(view->isVisible());

    auto again = ask();
    EXPECT_EQ(shown<VitaleCardWindowView>(), view);
    EXPECT_NE(view->windowHandle(), nullptr);
    EXPECT_EQ(view->geometry(), place);
    expectCardWindow(*view);
    QTest::mouseClick(view->okButton(), Qt::LeftButton);
    EXPECT_TRUE(answered(again));
    EXPECT_FALSE(view->isVisible());
    EXPECT_NE(view->windowHandle(), nullptr);
}

// A list has the keyboard when its window opens: Down moves, Enter validates.
TEST_F(CardWindowViews, aListTakesTheKeyboardAndEnterValidates) {
    const std::vector<std::string> entries{"A a - 01/02/1990", "B b - 03/04/2000", "C c - "};
    auto beneficiary = std::async(std::launch::async, [&] {
        return desktop_->vitaleCardWindow().selectBeneficiaire(entries);
    });
    auto* vitaleView = shown<VitaleCardWindowView>();
    ASSERT_NE(vitaleView, nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return vitaleView->focusWidget() == vitaleView->beneficiaireList(); }, 20000));
    QTest::keyClick(vitaleView->focusWidget(), Qt::Key_Down);
    QTest::keyClick(vitaleView->focusWidget(), Qt::Key_Return);
    EXPECT_EQ(answered(beneficiary), std::optional<int>(1));

    const std::vector<std::string> activities{"Cabinet A - 1", "Cabinet B - 2", "Cabinet C - 3"};
    auto activity = std::async(std::launch::async,
                               [&] { return desktop_->pinWindow().selectActivity(activities); });
    auto* pinView = shown<PinWindowView>();
    ASSERT_NE(pinView, nullptr);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return pinView->focusWidget() == pinView->structureList(); }, 20000));
    QTest::keyClick(pinView->focusWidget(), Qt::Key_Down);
    QTest::keyClick(pinView->focusWidget(), Qt::Key_Down);
    QTest::keyClick(pinView->focusWidget(), Qt::Key_Enter);
    EXPECT_EQ(answered(activity), 2);
}

TEST_F(CardWindowViews, aCloseRequestRunsTheHandlerAndKeepsTheWindow) {
    VitaleCardWindowView view;
    int closes = 0;
    view.onCloseRequest = [&] { ++closes; };
    view.show();
    EXPECT_FALSE(view.close());
    EXPECT_EQ(closes, 1);
}

}  // namespace
// Types a PIN into the window's field, takes the answer, and looks where the PIN was kept: the
// field's own buffer (seen through a copy that shares it), its undo history, the answer's buffer.
template <class View>
void expectTheUsedPinWiped(std::future<std::optional<support::SecretText>>& pin) {
    auto* view = shown<View>();
    ASSERT_NE(view, nullptr);
    auto* field = view->pinPasswordField();
    ASSERT_TRUE(QTest::qWaitFor([&] { return field->isVisible(); }, 20000));
    QTest::keyClicks(field, "4815");
    const QString shared = field->text();
    ASSERT_EQ(shared, "4815");
    QTest::keyClick(field, Qt::Key_Return);
    auto answer = answered(pin);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "4815");
    const char* buffer = answer->view().data();
    answer->wipe();  // as its user does once done with it
    EXPECT_EQ(std::string_view(buffer, 4), std::string_view("\0\0\0\0", 4));
    EXPECT_EQ(shared, QString(4, QChar(u'\0')));
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(field->isUndoAvailable());
}

TEST_F(CardWindowViews, aUsedPinIsWipedFromTheFieldAndTheAnswer) {
    auto pin =
        std::async(std::launch::async, [] { return desktop_->pinWindow().getPin(oneReader()); });
    expectTheUsedPinWiped<PinWindowView>(pin);
    auto cpsPin = std::async(std::launch::async,
                             [] { return desktop_->cpsCardWindow().getPin(std::nullopt); });
    expectTheUsedPinWiped<CpsCardWindowView>(cpsPin);
}

}  // namespace mivora::desktop::qt

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("DISPLAY", ":offscreen", 1);
    return RUN_ALL_TESTS();
}
