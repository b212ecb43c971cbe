// The card windows on Qt's offscreen platform: what they show, and the keys and buttons.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <tuple>

#include "desktop/PinWindowModel.hpp"
#include "desktop/QtWaits.hpp"
#include "desktop/qt/CardWindowViews.hpp"
#include "desktop/qt/PinWindowView.hpp"
#include "desktop/qt/QtDesktop.hpp"

namespace mivora::desktop::qt {
namespace {

// Drives the card windows as a user would and checks what they show and answer. Questions that
// wait for an answer run on a second thread through std::async, while the test thread runs Qt's
// event loop, finds the window among the application's top-level widgets, sends it keys or clicks
// and then takes the answer from the future. The suite shares one desktop, whose windows live on
// between tests, so cleanup hides them and later tests meet the same widgets again. Helpers check
// the layout of the message, the focus drawn on buttons, and whether a typed PIN is still in the
// process's memory.
template <class View>
View* window() {
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* view = dynamic_cast<View*>(widget)) return view;
    return nullptr;
}

template <class View>
View* shown() {
    View* view = nullptr;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void. After a timeout the failure is recorded and the result may be null or a window still
    // hidden, so callers check the pointer before using it.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // Looked up afresh on each turn, since the window may not be built yet when the wait
            // begins.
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
        // The suite owns this desktop through a raw static pointer: release() takes it out of its
        // smart pointer, and TearDownTestSuite deletes it after the last test.
        desktop_ = QtDesktop::open().release();
        ASSERT_NE(desktop_, nullptr);
    }
    static void TearDownTestSuite() { delete desktop_; }

    // Each test begins with the windows put away, as a person leaves them: a window shows only
    // once its question is open.
    void TearDown() override {
        // Windows already hidden are skipped. A visible one is cancelled through its own button,
        // and the wait lets the event loop carry out the hiding before the next test looks for a
        // visible window.
        for (auto* widget : QApplication::topLevelWidgets())
            if (auto* card = dynamic_cast<CardWindowWidget*>(widget); card && card->isVisible()) {
                QTest::mouseClick(card->cancelButton(), Qt::LeftButton);
                EXPECT_TRUE(QTest::qWaitFor([&] { return !card->isVisible(); }, 20000));
            }
    }

    // Neither lambda captures anything, so the access can be copied and called from the asking
    // thread without a lifetime to watch. It lists one reader and ignores the choice passed to the
    // second function.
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
    // Equal minimum and maximum sizes mean the window cannot be resized.
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
}

// A window and its picture cost nothing until needed: each is built when it is first shown,
// with what it was told before.
TEST_F(CardWindowViews, eachWindowIsBuiltWhenFirstShownWithWhatItWasToldBefore) {
    auto drawn = [] {
        // What the windows were handed is drawn.
        QCoreApplication::processEvents();
        // window() also finds hidden widgets, so a null here means the window is not built at all,
        // not merely out of sight.
        return std::tuple(window<PinWindowView>(), window<VitaleCardWindowView>(),
                          window<CpsCardWindowView>());
    };
    // Holds only while no earlier test has shown a window: the desktop is shared by the suite and
    // keeps the windows it has built. Keep this test ahead of the others.
    EXPECT_EQ(drawn(), std::tuple(nullptr, nullptr, nullptr));
    const std::vector<ReaderEntry> readers{{"a", "Lecteur A", true, true, false},
                                           {"b", "Lecteur B", false}};
    // The answer "a" comes back although no window exists, so it cannot depend on a widget. The
    // two readers turn up in the list once showError builds the window.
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
    // A second snapshot under new names, because the first one holds null for the two windows
    // built since. The Vitale pointer must be the same in both: showing another window does not
    // rebuild it.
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
    // The two windows of one picture hold one copy of it, and nothing else keeps it.
    ASSERT_NE(pinNow->picture(), nullptr);
    EXPECT_EQ(pinNow->picture()->size(), QSize(514, 337));
    // These compare pointers, so the PIN and CPS windows must share one object, not two equal
    // pictures. isDetached() then tells that no other copy shares its pixels.
    EXPECT_EQ(cpsNow->picture(), pinNow->picture());
    EXPECT_NE(vitale->picture(), pinNow->picture());
    EXPECT_TRUE(pinNow->picture()->isDetached());
    EXPECT_TRUE(vitale->picture()->isDetached());
}

TEST_F(CardWindowViews, pinWindowTakesThePinWithEnterAndForgetsIt) {
    // getPin waits for the user, so it cannot run on this thread, which has to process the events
    // that answer it. std::launch::async matters: a deferred task would not start until its result
    // is asked for, and no window would ever show.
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
    // With a single reader and no activities to choose from, neither list is expected; only the
    // PIN row shows.
    EXPECT_FALSE(view->cardReaderList()->isVisible());
    EXPECT_FALSE(view->structureList()->isVisible());
    QTest::keyClicks(view->pinPasswordField(), "1234");
    QTest::keyClick(view->pinPasswordField(), Qt::Key_Return);
    EXPECT_EQ(answered(pin), std::optional<std::string>("1234"));
    // The field must be empty once the answer is out, so that the PIN does not wait there for the
    // next question.
    EXPECT_TRUE(view->pinPasswordField()->text().isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->isVisible(); }, 20000));
}

TEST_F(CardWindowViews, pinWindowWithoutReaderShowsTheMessageAndTheButtonsOnly) {
    ReaderAccess none{[] { return std::vector<ReaderEntry>{}; }, [](const std::string&) {}};
    // The task takes the local by reference. That holds because the future is declared after it
    // and so destroyed first, and the destructor of a std::async future waits for the task to end.
    auto pin = std::async(std::launch::async, [&] { return desktop_->pinWindow().getPin(none); });
    auto* view = shown<PinWindowView>();
    ASSERT_NE(view, nullptr);
    // Waits for the text and not just for the window, which may become visible before the message
    // is set.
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
    // The count is waited for because the window can be visible before its list is filled. Setting
    // index 2 on a list that is still empty would select nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->structureList()->count() == 3; }, 20000));
    EXPECT_EQ(view->structureLabel()->text(), "Structure");
    EXPECT_EQ(view->structureList()->itemText(1), "Cabinet B - 2");
    EXPECT_FALSE(view->pinPasswordField()->isVisible());
    view->structureList()->setCurrentIndex(2);
    QTest::mouseClick(view->okButton(), Qt::LeftButton);
    // The answer is the zero-based position in the list passed in: index 2 is "Cabinet C - 3".
    EXPECT_EQ(answered(chosen), 2);
}

TEST_F(CardWindowViews, vitaleWindowBeneficiaryChoice) {
    // The last entry has nothing after its dash. It is the one chosen below, so an entry without a
    // date must stay selectable.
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
    // The list itself must go once the question is answered, so that a later message in the same
    // window does not show an old choice.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->beneficiaireList()->isVisible(); }, 20000));
}

TEST_F(CardWindowViews, vitaleWindowShowsMarkupOnTwoLines) {
    auto ok = std::async(std::launch::async, [] {
        return desktop_->vitaleCardWindow().waitUserAction(
            "<html>Veuillez introduite<br/>une carte</html>");
    });
    auto* view = shown<VitaleCardWindowView>();
    ASSERT_NE(view, nullptr);
    // text() gives back the markup as it was set, tags included, so the break can be looked for in
    // it. The RichText format is what makes the label draw it as a new line.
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
    // The field is still empty here. The click must not settle the future: the window stays open
    // with a new message, and the same getPin call is answered by the PIN typed afterwards.
    QTest::mouseClick(view->okButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return view->messageLabel()->text() == "Veuillez saisir un code pin."; }, 20000));
    EXPECT_TRUE(view->isVisible());
    QTest::keyClicks(view->pinPasswordField(), "0000");
    // Key_Enter is the keypad's key and Key_Return the main one. The tests use both, and both must
    // validate.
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
    // Something is typed first so that the cancel is seen to drop it: the answer must be nullopt,
    // not "12".
    QTest::keyClicks(pinView->pinPasswordField(), "12");
    QTest::keyClick(pinView->focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(answered(pin), std::nullopt);

    auto ok = std::async(std::launch::async, [] {
        return desktop_->vitaleCardWindow().waitUserAction("Insérez la carte");
    });
    auto* vitaleView = shown<VitaleCardWindowView>();
    ASSERT_NE(vitaleView, nullptr);
    // Sent to the "Valider" button, to show that Escape cancels even when the key arrives at the
    // button that accepts.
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
    // The list opens on its first entry, so one Down goes from index 0 to 1 and Return answers 1.
    // The keys go to the focus widget, so the list must have the focus first, hence the wait
    // above.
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
    // The second Down: from index 0 through 1 to 2, the answer expected below.
    QTest::keyClick(pinView->focusWidget(), Qt::Key_Down);
    QTest::keyClick(pinView->focusWidget(), Qt::Key_Enter);
    EXPECT_EQ(answered(activity), 2);
}

TEST_F(CardWindowViews, aCloseRequestRunsTheHandlerAndKeepsTheWindow) {
    // A view made directly, without the desktop. It is destroyed at the end of the test body,
    // before TearDown goes through the top-level widgets.
    VitaleCardWindowView view;
    int closes = 0;
    view.onCloseRequest = [&] { ++closes; };
    view.show();
    // close() returns false when the widget refuses the close event. The window must leave the
    // decision to its handler, which is run exactly once.
    EXPECT_FALSE(view.close());
    EXPECT_EQ(closes, 1);
}

// Every line of the message shows: a long one takes the room down to the buttons, then up over
// the rows not shown, never over a row shown or a button.
void expectTheWholeMessage(const CardWindowWidget& window, const std::vector<QWidget*>& rows) {
    const QLabel& line = *window.messageLabel();
    // heightForWidth gives the height the wrapped text needs at the label's present width; a
    // smaller label would cut off lines.
    EXPECT_GE(line.height(), line.heightForWidth(line.width())) << line.text().toStdString();
    EXPECT_TRUE(window.rect().contains(line.geometry()));
    // The smaller y of the two buttons is the limit, so the message stays above both even if they
    // are not level.
    EXPECT_LT(line.geometry().bottom(),
              std::min(window.okButton()->y(), window.cancelButton()->y()));
    for (const auto* row : rows) {
        // isHidden() tells whether the row itself was put away. The message may cover such a row,
        // so only the others are tested for overlap.
        if (!row->isHidden()) {
            EXPECT_FALSE(row->geometry().intersects(line.geometry()));
        }
    }
}

TEST_F(CardWindowViews, theMessageLineShowsTheWholeMessage) {
    const std::string failedStart =
        "Erreur lors du chargement du module "
        "/home/cabinet_dr_martin/.local/share/mivora_agent/santesocial/cps/libcps3_pkcs11_lux.so.";
    ReaderAccess none{[] { return std::vector<ReaderEntry>{}; }, [](const std::string&) {}};
    // The pinRow flag picks the reader access: one reader brings the PIN row and leaves less room,
    // none takes the row away. The same text is tried both ways, since the space left for it
    // differs.
    const struct {
        std::string message;
        bool pinRow;
    } cases[] = {{failedStart, false},
                 {failedStart + " " + failedStart, false},
                 {failedStart, true},
                 {failedStart + " " + failedStart, true},
                 {PinWindowModel::noCard, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        desktop_->pinWindow().showError(c.message, c.pinRow ? oneReader() : none);
        auto* view = shown<PinWindowView>();
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // The window is still open from the previous case, so shown() returns at once and
                // this wait does the real work. It needs both conditions: cases can share a text
                // and differ only in the row. The ! applies before ==, so it compares "row not
                // hidden" with pinRow.
                return view->messageLabel()->text().toStdString() == c.message &&
                       !view->pinPasswordField()->isHidden() == c.pinRow;
            },
            20000));
        expectTheWholeMessage(*view, {view->cardReaderLabel(), view->cardReaderList(),
                                      view->pinLabel(), view->pinPasswordField()});
    }
    // A path segment longer than the line is broken where it must, on as many lines as it
    // takes, none clipped at the edges.
    const std::string segment(180, 'x');
    const std::string deep = "Erreur lors du chargement du module /opt/" + segment + "/lib.so.";
    desktop_->pinWindow().showError(deep, none);
    auto* view = shown<PinWindowView>();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return view->messageLabel()->text().toStdString() == deep; }, 20000));
    const QLabel& line = *view->messageLabel();
    const int segmentWidth = line.fontMetrics().horizontalAdvance(QString::fromStdString(segment));
    // Checks the premise: if the segment fitted on one line, the test below would prove nothing
    // about breaking it.
    ASSERT_GT(segmentWidth, line.width());
    // The fewest lines the text can take: one for the words before the path, plus the segment's
    // width divided by the line's, rounded up. With a segment of 1000 pixels and a line of 400,
    // (1000 + 399) / 400 is 3, so at least 4 lines.
    EXPECT_GE(
        line.heightForWidth(line.width()),
        (1 + (segmentWidth + line.width() - 1) / line.width()) * line.fontMetrics().lineSpacing());
    expectTheWholeMessage(*view, {view->pinLabel(), view->pinPasswordField()});

    // Four breaks make five lines, which tests explicit breaks in markup where the cases above
    // test wrapping. Both windows are given the text first and then awaited together.
    const std::string lines = "<html>Une<br/>deux<br/>trois<br/>quatre<br/>cinq</html>";
    desktop_->cpsCardWindow().showError(lines);
    desktop_->vitaleCardWindow().showError(lines);
    auto* cps = shown<CpsCardWindowView>();
    auto* vitale = shown<VitaleCardWindowView>();
    ASSERT_NE(cps, nullptr);
    ASSERT_NE(vitale, nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return cps->messageLabel()->text().toStdString() == lines &&
                   vitale->messageLabel()->text().toStdString() == lines;
        },
        20000));
    expectTheWholeMessage(*cps, {cps->pinLabel(), cps->pinPasswordField()});
    expectTheWholeMessage(*vitale, {vitale->beneficiaireLabel(), vitale->beneficiaireList()});
}

// "Annuler" gives back what the window system holds for a window (its native window and the
// store of its drawn contents); the next question shows the same window again, in place, its
// whole message fitted. "Valider" only hides it, and "Annuler" only hides the PIN window, which
// every CPS read shows again.
TEST_F(CardWindowViews, cancelReleasesTheWindowAndTheNextQuestionShowsItAgainInPlace) {
    auto ask = [](const std::string& message) {
        // The message is captured by copy: the parameter may refer to a temporary made from a
        // literal, which is gone once ask() returns while the task still runs.
        return std::async(std::launch::async, [message] {
            return desktop_->vitaleCardWindow().waitUserAction(message);
        });
    };
    auto first = ask("Insérez la carte");
    auto* view = shown<VitaleCardWindowView>();
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->windowHandle(), nullptr);
    // Place and label height are noted while the window is up, to compare with the second showing
    // after its native window has been given back.
    const auto place = view->geometry();
    const int shortHeight = view->messageLabel()->height();
    QTest::keyClick(view->okButton(), Qt::Key_Escape);
    EXPECT_FALSE(answered(first));
    // A null windowHandle() means the native window is gone, while the widget itself lives on.
    // That is why the same pointer can be used again below.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->windowHandle() == nullptr; }, 20000));
    EXPECT_FALSE(view->isVisible());
    EXPECT_EQ(view->picture(), nullptr);

    std::string longer;
    for (int i = 0; i < 3; ++i)
        longer +=
            "Insérez la carte Vitale du patient dans le lecteur, puce vers le haut, puis "
            "attendez que le voyant du lecteur soit allumé en vert. ";
    auto again = ask(longer);
    // The same widget must come back, not a new one. Its text, place and picture are checked
    // straight away without another wait, so they must be ready by the time it is visible.
    EXPECT_EQ(shown<VitaleCardWindowView>(), view);
    EXPECT_NE(view->windowHandle(), nullptr);
    EXPECT_EQ(view->geometry(), place);
    expectCardWindow(*view);
    ASSERT_NE(view->picture(), nullptr);
    EXPECT_EQ(view->picture()->size(), QSize(514, 337));
    ASSERT_EQ(view->messageLabel()->text().toStdString(), longer);
    EXPECT_GT(view->messageLabel()->height(), shortHeight);
    expectTheWholeMessage(*view, {view->beneficiaireLabel(), view->beneficiaireList()});
    QTest::mouseClick(view->okButton(), Qt::LeftButton);
    EXPECT_TRUE(answered(again));
    // The answer is given before the window is drawn hidden.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->isVisible(); }, 20000));
    // The opposite of the cancel above: after "Valider" the native window must still exist behind
    // the hidden widget.
    EXPECT_NE(view->windowHandle(), nullptr);

    auto pin =
        std::async(std::launch::async, [] { return desktop_->pinWindow().getPin(oneReader()); });
    auto* pinView = shown<PinWindowView>();
    ASSERT_NE(pinView, nullptr);
    QTest::keyClick(pinView->okButton(), Qt::Key_Escape);
    EXPECT_EQ(answered(pin), std::nullopt);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !pinView->isVisible(); }, 20000));
    // Escape was used here too, yet the PIN window must keep both its native window and its
    // picture.
    EXPECT_NE(pinView->windowHandle(), nullptr);
    EXPECT_NE(pinView->picture(), nullptr);
}

// The pixels of a button's face, inside its border, that two pictures of it have differently.
int faceDifference(const QImage& a, const QImage& b) {
    int differ = 0;
    // Leaves out 3 pixels on every side. For a button of 100 by 30, x runs from 3 to 96 and y from
    // 3 to 26, so 2256 pixels are compared. The bounds come from the first picture alone, so both
    // must have the same size.
    for (int y = 3; y < a.height() - 3; ++y)
        for (int x = 3; x < a.width() - 3; ++x) differ += a.pixel(x, y) != b.pixel(x, y);
    return differ;
}

// Moves the keyboard with Tab, once at least, until it reaches the widget.
bool tabTo(QWidget& window, QWidget* target) {
    // Tab is pressed before the check, so a target that already has the focus is only found by
    // going round. Eight presses are the limit, which keeps an unreachable widget from looping for
    // good.
    for (int i = 0; i < 8; ++i) {
        // The focus widget is read again on each turn because Tab moves it; with none, the window
        // itself gets the key.
        QTest::keyClick(window.focusWidget() ? window.focusWidget() : &window, Qt::Key_Tab);
        if (window.focusWidget() == target) return true;
    }
    return false;
}

// The keyboard reaches the buttons: the button Tab moves to shows that it has the keyboard, and
// Enter presses it.
TEST_F(CardWindowViews, enterPressesTheButtonThatHasTheKeyboardAndThatButtonShowsIt) {
    auto ok = std::async(std::launch::async, [] {
        return desktop_->vitaleCardWindow().waitUserAction("Insérez la carte");
    });
    auto* view = shown<VitaleCardWindowView>();
    ASSERT_NE(view, nullptr);
    // The offscreen platform keeps a hidden window as its focus window: the window shown again
    // is not told that it is active, and is told here.
    QApplication::setActiveWindow(view);
    ASSERT_TRUE(view->isActiveWindow());
    ASSERT_TRUE(tabTo(*view, view->cancelButton()));
    // "Annuler" is pictured with the focus and "Valider" without. After the next Tab moves the
    // roles are reversed, so each button is compared with its own other state.
    const QImage cancelWithKeyboard = view->cancelButton()->grab().toImage();
    const QImage okWithout = view->okButton()->grab().toImage();
    ASSERT_TRUE(tabTo(*view, view->okButton()));
    // Seen on the face of the button, not in a tint of its border only.
    EXPECT_GE(faceDifference(view->cancelButton()->grab().toImage(), cancelWithKeyboard),
              view->cancelButton()->width());
    EXPECT_GE(faceDifference(view->okButton()->grab().toImage(), okWithout),
              view->okButton()->width());
    ASSERT_TRUE(tabTo(*view, view->cancelButton()));
    // Enter must press the focused button: the answer is false, as for a cancel, and not the
    // acceptance that Enter gives from a field or a list.
    QTest::keyClick(view->cancelButton(), Qt::Key_Return);
    EXPECT_FALSE(answered(ok));

    auto pin =
        std::async(std::launch::async, [] { return desktop_->pinWindow().getPin(oneReader()); });
    auto* pinView = shown<PinWindowView>();
    ASSERT_NE(pinView, nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return pinView->focusWidget() == pinView->pinPasswordField(); }, 20000));
    QTest::keyClicks(pinView->pinPasswordField(), "2468");
    // The focus leaves the field before Enter is pressed, so the PIN must survive the move to the
    // button.
    ASSERT_TRUE(tabTo(*pinView, pinView->okButton()));
    QTest::keyClick(pinView->okButton(), Qt::Key_Enter);
    EXPECT_EQ(answered(pin), std::optional<std::string>("2468"));
}

// Whether the process's memory holds the undo records a line field makes while these keys are
// typed into it from empty: one record per key, as the field lays it out (16 bytes: its kind,
// the character at byte 2, then the place and the two ends of no selection, -1). The memory is
// read through /proc, which sees freed blocks too.
bool memoryHoldsTheTypingOf(const std::u16string& keys) {
    // Builds bytes 2 to 15 of a record, leaving out the kind: the character at 0, its place at 2,
    // and -1 at 6 and at 10. For the first key of "4815" that is '4', place 0, then eight bytes of
    // 0xFF.
    auto record = [](char16_t key, std::int32_t place) {
        std::string bytes(14, '\0');
        const std::int32_t none = -1;
        std::memcpy(bytes.data(), &key, 2);
        std::memcpy(bytes.data() + 2, &place, 4);
        std::memcpy(bytes.data() + 6, &none, 4);
        std::memcpy(bytes.data() + 10, &none, 4);
        return bytes;
    };
    // This string lies in the searched memory as well, so a lone match proves nothing and the
    // following records must match too. With a single key the search would find its own copy; pass
    // at least two.
    const std::string first = record(keys[0], 0);
    // Read in steps of 1 MiB, each overlapping the last by a run of records, into pages of the
    // search's own that leave no copy behind (a freed block would keep one).
    const std::size_t run = 16 * keys.size();
    const std::size_t step = std::size_t{1} << 20;
    // The extra length keeps a run that crosses a step whole in one chunk. For "4815" the run is
    // 64 bytes: each read covers 1048640 bytes and the next begins 1048576 further on.
    const std::size_t room = step + run;
    void* pages = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A false here reads as "not found", which is why the caller first asserts that the typing is
    // found before it relies on its absence.
    if (pages == MAP_FAILED) return false;
    auto* buffer = static_cast<char*>(pages);
    const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::ifstream maps("/proc/self/maps");
    bool found = false;
    for (std::string line; !found && std::getline(maps, line);) {
        std::uintptr_t from = 0, to = 0;
        char perms[5] = {};
        // Keeps mappings that are both readable and writable, since the records were written at
        // run time, and passes over those larger than 1 GiB to bound the search.
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' ||
            perms[1] != 'w' || to - from > (std::uintptr_t{1} << 30))
            continue;
        for (std::uintptr_t at = from; !found && at < to; at += step) {
            const std::size_t size = std::min<std::uintptr_t>(to - at, room);
            // In /proc/self/mem the file offset is the address itself. A failed or short read
            // gives up the rest of this mapping, and the search goes on with the next one.
            if (::pread(memory, buffer, size, static_cast<off_t>(at)) != static_cast<ssize_t>(size))
                break;
            const std::string_view chunk(buffer, size);
            // Goes on one byte after each failed match, so no alignment of the records is assumed.
            for (auto hit = chunk.find(first); !found && hit != std::string_view::npos;
                 hit = chunk.find(first, hit + 1)) {
                // For four keys the last record starts at hit + 48 and ends at hit + 62, hence the
                // 2 added to the size. This bound also keeps the substr calls below inside the
                // chunk.
                found = hit + run <= chunk.size() + 2;  // the last record ends 2 bytes early
                // Record i must lie 16 * i bytes after the first and carry place i, so the keys
                // count only when typed in this order from an empty field.
                for (std::size_t i = 1; found && i < keys.size(); ++i)
                    found = chunk.substr(hit + 16 * i, 14) ==
                            record(keys[i], static_cast<std::int32_t>(i));
            }
        }
    }
    ::munmap(pages, room);
    ::close(memory);
    return found;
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
    // QString copies share their buffer until one is changed, so this constant copy keeps the
    // field's characters readable after the field has let go of them.
    const QString shared = field->text();
    ASSERT_EQ(shared, "4815");
    // Shows that the search can find the records at all; without it, the last check would also
    // pass if the search looked for the wrong bytes.
    ASSERT_TRUE(memoryHoldsTheTypingOf(u"4815")) << "the undo records are where they are sought";
    QTest::keyClick(field, Qt::Key_Return);
    auto answer = answered(pin);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "4815");
    // Taken before wipe(), so that the bytes which held the PIN can be looked at afterwards.
    const char* buffer = answer->view().data();
    answer->wipe();  // as its user does once done with it
    // The length is given explicitly, because a view made from the literal alone would end at its
    // first null and be empty.
    EXPECT_EQ(std::string_view(buffer, 4), std::string_view("\0\0\0\0", 4));
    // Four null characters mean that the shared buffer was overwritten in place. Had the field
    // merely taken a new empty string, this copy would still read "4815".
    EXPECT_EQ(shared, QString(4, QChar(u'\0')));
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(field->isUndoAvailable());
    EXPECT_FALSE(memoryHoldsTheTypingOf(u"4815"));
}

TEST_F(CardWindowViews, aUsedPinIsWipedFromTheFieldAndTheAnswer) {
    auto pin =
        std::async(std::launch::async, [] { return desktop_->pinWindow().getPin(oneReader()); });
    // The view type has to be named, since both windows answer with the same future type and it
    // cannot be deduced.
    expectTheUsedPinWiped<PinWindowView>(pin);
    auto cpsPin = std::async(std::launch::async,
                             [] { return desktop_->cpsCardWindow().getPin(std::nullopt); });
    expectTheUsedPinWiped<CpsCardWindowView>(cpsPin);
}

}  // namespace mivora::desktop::qt

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Set before any test runs, as Qt reads the platform when its application object is created.
    // The final 1 replaces a value already in the environment, so a real display is not used.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("DISPLAY", ":offscreen", 1);
    return RUN_ALL_TESTS();
}
