/*
 * Checks the logic behind the PIN, CPS card and Vitale card windows without a display. A question
 * such as getPin blocks its caller until the user answers, so the tests run it on a second thread
 * through asked() and play the user from their own with onValidate, onCancel or onCloseRequest.
 * FakeView holds what the model last drew, while CardSide supplies the PIN window's readers and
 * records its selections. A test waits for the drawing or the selection before it answers, except
 * where an early answer is itself the subject, and then takes the result from the future.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "desktop/CpsCardWindowModel.hpp"
#include "desktop/FakeView.hpp"
#include "desktop/PinWindowModel.hpp"
#include "desktop/VitaleCardWindowModel.hpp"

namespace mivora::desktop {
namespace {

using mivora::support::SecretText;
using testing::FakeView;

// The id and the shown text differ on purpose: selections are reported by id ("1"), while the
// drawn lists hold the text ("reader 1").
ReaderEntry reader(std::string id, bool card, bool vitale = false, bool cps = false) {
    return ReaderEntry{id, "reader " + id, card, vitale, cps};
}

/// The card side as the PIN window sees it: a reader list and the reader last selected.
struct CardSide {
    // Read by the asking thread without the lock, so a test may change it only while no question
    // is open.
    std::vector<ReaderEntry> readers;
    // Guards selected, which the asking thread and the test's own thread both append to.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> selected;

    // Both functions keep a pointer to this object, so it must outlive the requests made with
    // them.
    ReaderAccess access() {
        return ReaderAccess{[this] { return readers; },
                            [this](const std::string& id) {
                                {
                                    std::lock_guard lock(mutex);
                                    selected.push_back(id);
                                }
                                // Notified after the inner block has released the mutex, so the
                                // woken waiter can take it at once.
                                cv.notify_all();
                            }};
    }
    /// Waits for the n-th selection: the window's inputs are then prepared.
    bool waitSelections(std::size_t n) {
        // The count runs over the object's whole life, not per request, so n must include the
        // selections of earlier requests. One made before this call counts too, as the condition
        // is checked first.
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return selected.size() >= n; });
    }
    std::string last() {
        std::lock_guard lock(mutex);
        return selected.empty() ? std::string() : selected.back();
    }
};

// The asking thread is the test's second thread; the test itself acts as the event thread.
template <class F>
auto asked(F f) {
    // The async policy is needed: a deferred task would start only at get(), and the test would
    // wait in vain for the window. The future's destructor also waits for the task, so each
    // question has to be answered before its future goes out of scope.
    return std::async(std::launch::async, std::move(f));
}

TEST(PinWindowModel, getPinWithoutReaderShowsOnlyTheButtonsAndValiderGivesAnEmptyPin) {
    FakeView view;
    PinWindowModel model(view, {});
    CardSide side;
    auto pin = asked([&] { return model.getPin(side.access()); });
    ASSERT_TRUE(view.waitFor([](auto& s) { return s.message == PinWindowModel::noReader; }));
    auto s = view.drawn();
    EXPECT_TRUE(s.shown);
    EXPECT_FALSE(s.pinRow);
    EXPECT_FALSE(s.readerRow);
    EXPECT_FALSE(s.choiceRow);
    model.onValidate(SecretText(""));
    // An empty string is an answer like another; only an empty optional means cancelled.
    EXPECT_EQ(pin.get(), std::optional<std::string>(""));
    EXPECT_FALSE(view.drawn().shown);
    EXPECT_EQ(view.drawn().message, "");
}

TEST(PinWindowModel, getPinTellsNoCardThenAnEmptyAnswerWithACard) {
    FakeView view;
    PinWindowModel model(view, {});
    CardSide side;
    side.readers = {reader("1", false)};
    auto first = asked([&] { return model.getPin(side.access()); });
    ASSERT_TRUE(view.waitFor([](auto& s) { return s.message == PinWindowModel::noCard; }));
    model.onValidate(SecretText(""));
    EXPECT_EQ(first.get(), std::optional<std::string>(""));

    // With a card, the PIN row shows; an empty answer there makes the next request say so.
    side.readers = {reader("1", true)};
    // The empty answer just given without a card must not count as a forgotten PIN. The same
    // answer to this question, with the PIN row showing, does, and the next request opens with the
    // noPin message.
    auto second = asked([&] { return model.getPin(side.access()); });
    ASSERT_TRUE(view.waitFor([](auto& s) { return s.shown && s.pinRow; }));
    model.onValidate(SecretText(""));
    EXPECT_EQ(second.get(), std::optional<std::string>(""));
    auto third = asked([&] { return model.getPin(side.access()); });
    ASSERT_TRUE(view.waitFor([](auto& s) { return s.message == PinWindowModel::noPin; }));
    EXPECT_TRUE(view.drawn().pinRow);
    model.onValidate(SecretText("1234"));
    EXPECT_EQ(third.get(), std::optional<std::string>("1234"));
}

TEST(PinWindowModel, onlyAnnulerCancelsAndCancelTypedIsAPin) {
    FakeView view;
    PinWindowModel model(view, {});
    CardSide side;
    side.readers = {reader("1", true)};
    auto typed = asked([&] { return model.getPin(side.access()); });
    ASSERT_TRUE(view.waitFor([](auto& s) { return s.shown && s.pinRow; }));
    model.onValidate(SecretText("CANCEL"));
    EXPECT_EQ(typed.get(), std::optional<std::string>("CANCEL"));

    // Taken before the question is asked, so that the difference below belongs to this request
    // alone.
    const auto releases = view.drawn().releases;
    auto cancelled = asked([&] { return model.getPin(side.access()); });
    // The first request already made one selection, so waiting for one would return before the
    // second question is ready.
    ASSERT_TRUE(side.waitSelections(2));
    model.onCancel();
    EXPECT_EQ(cancelled.get(), std::nullopt);
    EXPECT_FALSE(view.drawn().shown);
    EXPECT_EQ(view.drawn().releases, releases + 1);
}

TEST(PinWindowModel, readerListPutsTheFirstReaderHoldingACardFirstAtEveryRequest) {
    FakeView view;
    PinWindowModel model(view, {});
    CardSide side;
    side.readers = {reader("1", true)};
    auto one = asked([&] { return model.getPin(side.access()); });
    ASSERT_TRUE(view.waitFor([](auto& s) { return s.shown && s.pinRow; }));
    EXPECT_FALSE(view.drawn().readerRow);
    ASSERT_TRUE(side.waitSelections(1));  // the one reader is chosen once the window is drawn
    EXPECT_EQ(side.last(), "1");
    model.onValidate(SecretText("1"));
    (void)one.get();

    side.readers = {reader("1", false), reader("2", true), reader("3", false)};
    for (std::size_t round = 0; round < 2; ++round) {
        auto three = asked([&] { return model.getPin(side.access()); });
        // The first request made one selection, and each round adds two: the model's own and the
        // user's. Round 0 therefore waits for 2 and round 1 for 4, which is the model's choice in
        // that round.
        ASSERT_TRUE(side.waitSelections(2 + 2 * round));
        auto s = view.drawn();
        EXPECT_EQ(s.readers, (std::vector<std::string>{"reader 2", "reader 1", "reader 3"}));
        EXPECT_EQ(s.readerSelected, 0);
        EXPECT_EQ(side.last(), "2");
        // The index counts in the displayed order, reader 2, reader 1, reader 3, so 2 means the
        // reader with id 3. The next round must start from reader 2 again, whatever was chosen
        // here.
        model.onReaderSelected(2);  // the user takes the third: the last change wins
        EXPECT_EQ(side.last(), "3");
        model.onValidate(SecretText("1234"));
        EXPECT_EQ(three.get(), std::optional<std::string>("1234"));
    }
}

TEST(PinWindowModel, activityChoice) {
    FakeView view;
    PinWindowModel model(view, {});
    // A single activity leaves nothing to ask: the call returns index 0 on the test's own thread
    // and draws nothing.
    EXPECT_EQ(model.selectActivity({"A - 1"}), 0);
    EXPECT_EQ(view.renders(), 0);

    const std::vector<std::string> three{"A - 1", "B - 2", "C - 3"};
    struct Case {
        int chosen;  // -1: no change by the user
        bool validate;
        int expected;
    };
    // Valider without a change takes the first entry, and a change to 2 gives the third. Annuler
    // gives -1 even though entry 1 had been selected.
    for (auto c : {Case{-1, true, 0}, Case{2, true, 2}, Case{1, false, -1}}) {
        auto answer = asked([&] { return model.selectActivity(three); });
        ASSERT_TRUE(view.waitFor([](auto& s) { return s.shown && s.choiceRow; }));
        auto s = view.drawn();
        EXPECT_EQ(s.choices, three);
        EXPECT_FALSE(s.pinRow);
        EXPECT_FALSE(s.readerRow);
        if (c.chosen >= 0) model.onChoiceSelected(c.chosen);
        if (c.validate)
            model.onValidate(SecretText(""));
        else
            model.onCancel();
        EXPECT_EQ(answer.get(), c.expected);
    }
}

TEST(PinWindowModel, showErrorWithoutMessageShowsNothing) {
    FakeView view;
    PinWindowModel model(view, {});
    CardSide side;
    // An empty message must not open a blank window. Both calls run on the test's own thread, so
    // showError also has to return without waiting for an answer.
    model.showError("", side.access());
    EXPECT_EQ(view.renders(), 0);
    model.showError("Erreur de saisie du code PIN", side.access());
    EXPECT_TRUE(view.drawn().shown);
    EXPECT_EQ(view.drawn().message, "Erreur de saisie du code PIN");
}

TEST(PinWindowModel, anAnswerGivenBeforeTheWaitIsKept) {
    FakeView view;
    PinWindowModel model(view, {});
    CardSide side;
    side.readers = {reader("1", true)};
    auto access = side.access();
    // The user presses Valider while the asker is still preparing the question.
    access.list = [&] {
        // The model calls this from inside getPin on the same thread, so the answer arrives before
        // the wait begins. If preparing the question cleared it, getPin would block here with
        // nobody left to answer.
        model.onValidate(SecretText("4321"));
        return side.readers;
    };
    EXPECT_EQ(model.getPin(access), std::optional<std::string>("4321"));
}

TEST(PinWindowModel, aCloseRequestCancelsTheQuestionThenEndsTheProcess) {
    FakeView view;
    std::atomic<int> exits{0};
    // The callback takes the place of ending the process, so the test can count how often the
    // model asks for it.
    PinWindowModel model(view, [&] { ++exits; });
    CardSide side;
    side.readers = {reader("1", true)};
    auto pin = asked([&] { return model.getPin(side.access()); });
    ASSERT_TRUE(view.waitFor([](auto& s) { return s.shown && s.pinRow; }));
    model.onCloseRequest();
    // The close request has to release the asking thread with a cancel as well as call the exit
    // action; otherwise this get() would not return.
    EXPECT_EQ(pin.get(), std::nullopt);
    EXPECT_EQ(exits.load(), 1);
}

// After a failed start the shown message stays until the person answers; no answer ends the
// process itself.
TEST(PinWindowModel, aKeptWindowTellsItsAnswerOnceAndACloseRequestDoesNotExit) {
    FakeView view;
    std::atomic<int> exits{0};
    PinWindowModel model(view, [&] { ++exits; });
    CardSide side;
    int answers = 0;
    EXPECT_FALSE(model.keepUntilAnswered([&] { ++answers; })) << "nothing shown to keep";
    const std::function<void(PinWindowModel&)> answer[] = {
        [](PinWindowModel& m) { m.onValidate(mivora::support::SecretText("")); },
        [](PinWindowModel& m) { m.onCancel(); },
        [](PinWindowModel& m) { m.onCloseRequest(); },
    };
    // Each way of answering is given twice. The first reaches the waiting callback and hides the
    // window; the second must find the callback gone, so answers stays at 1.
    for (const auto& give : answer) {
        answers = 0;
        model.showError("Erreur lors du chargement du module /x.so.", side.access());
        ASSERT_TRUE(model.keepUntilAnswered([&] { ++answers; }));
        give(model);
        EXPECT_EQ(answers, 1);
        EXPECT_FALSE(view.drawn().shown);
        give(model);  // a second answer has nobody waiting for it
        EXPECT_EQ(answers, 1);
    }
    // The counter spans all three rounds. The first close request only answers the kept window,
    // the second is an ordinary one and exits, and Valider and Annuler add nothing.
    EXPECT_EQ(exits.load(), 1) << "only the close request of a window no longer kept";
}

TEST(VitaleCardWindowModel, waitUserActionAnswersValiderOrAnnuler) {
    FakeView view;
    VitaleCardWindowModel model(view, {});
    for (bool validate : {true, false}) {
        auto answer = asked([&] { return model.waitUserAction("<html>Veuillez insérer</html>"); });
        ASSERT_TRUE(view.waitShown());
        EXPECT_EQ(view.drawn().message, "<html>Veuillez insérer</html>");
        // Read while the question is open: Annuler must add one release and Valider none.
        const auto releases = view.drawn().releases;
        if (validate)
            model.onValidate();
        else
            model.onCancel();
        EXPECT_EQ(answer.get(), validate);
        EXPECT_FALSE(view.drawn().shown);
        EXPECT_EQ(view.drawn().releases, releases + (validate ? 0 : 1));
        // Valider empties the message line, Annuler keeps it.
        EXPECT_EQ(view.drawn().message.empty(), validate);
    }
}

TEST(VitaleCardWindowModel, beneficiaryChoice) {
    FakeView view;
    VitaleCardWindowModel model(view, {});
    const std::vector<std::string> three{"A a - 01/02/1990", "B b - 03/04/2000", "C c - "};
    struct Case {
        int chosen;
        bool validate;
        std::optional<int> expected;
    };
    // The same three cases as for the PIN window's activities, but a cancel here gives an empty
    // optional instead of -1.
    for (auto c : {Case{-1, true, 0}, Case{2, true, 2}, Case{1, false, std::nullopt}}) {
        auto answer = asked([&] { return model.selectBeneficiaire(three); });
        ASSERT_TRUE(view.waitFor([](auto& s) { return s.shown && s.choiceRow; }));
        EXPECT_EQ(view.drawn().message, VitaleCardWindowModel::chooseBeneficiaire);
        EXPECT_EQ(view.drawn().choiceSelected, 0);
        if (c.chosen >= 0) model.onChoiceSelected(c.chosen);
        if (c.validate)
            model.onValidate();
        else
            model.onCancel();
        EXPECT_EQ(answer.get(), c.expected);
        EXPECT_FALSE(view.drawn().choiceRow);
    }
}

TEST(VitaleCardWindowModel, validerWithNothingToChooseWaitsForAnnuler) {
    FakeView view;
    VitaleCardWindowModel model(view, {});
    auto answer = asked([&] { return model.selectBeneficiaire({}); });
    ASSERT_TRUE(view.waitShown());
    model.onValidate();
    EXPECT_TRUE(view.drawn().shown);
    // A zero wait only polls: timeout means the question is still open, so Valider on an empty
    // list was ignored and did not return an index that points at nothing.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    model.onCancel();
    EXPECT_EQ(answer.get(), std::nullopt);
}

TEST(VitaleCardWindowModel, showErrorReturnsAtOnceAndTheNextRequestReplacesIt) {
    FakeView view;
    VitaleCardWindowModel model(view, {});
    model.showError("<html>Erreur</html>");
    EXPECT_TRUE(view.drawn().shown);
    auto answer = asked([&] { return model.waitUserAction("<html>Suite</html>"); });
    // The error has already opened the window, so waiting for it to be shown would succeed too
    // early. The new text proves that the question is up.
    ASSERT_TRUE(view.waitFor([](auto& s) { return s.message == "<html>Suite</html>"; }));
    model.onValidate();
    EXPECT_TRUE(answer.get());
}

TEST(CardWindowModels, setReadersNeverShowsTheReaderRowAndReportsTheRightReader) {
    struct Case {
        std::vector<ReaderEntry> readers;
        std::optional<std::string> vitaleReported;
        std::optional<std::string> cpsReported;
        std::vector<std::string> listed;  // same for both windows here
    };
    // No reader gives no report, and a lone reader is reported even without a card. When only b
    // holds a card, both windows report it and list it first. With the CPS card in a, the Vitale
    // window reports nothing and the CPS window reports b.
    const std::vector<Case> cases{
        {{}, std::nullopt, std::nullopt, {}},
        {{reader("a", false)}, "a", "a", {}},
        {{reader("a", false), reader("b", true, true)}, "b", "b", {"reader b", "reader a"}},
        {{reader("a", true, false, true), reader("b", true, false, false)}, std::nullopt, "b", {}},
    };
    for (const auto& c : cases) {
        FakeView vitaleView;
        FakeView cpsView;
        VitaleCardWindowModel vitale(vitaleView, {});
        CpsCardWindowModel cps(cpsView, {});
        EXPECT_EQ(vitale.setReaders(c.readers), c.vitaleReported);
        EXPECT_EQ(cps.setReaders(c.readers), c.cpsReported);
        EXPECT_FALSE(vitaleView.drawn().readerRow);
        EXPECT_FALSE(cpsView.drawn().readerRow);
        // For the CPS window one reader in the list is enough to show the PIN row, with or without
        // a card in it.
        EXPECT_EQ(cpsView.drawn().pinRow, !c.readers.empty());
        // An empty list in a case means its order is not compared, not that the window must list
        // nothing.
        if (!c.listed.empty()) {
            EXPECT_EQ(vitaleView.drawn().readers, c.listed);
        }
    }
    // Two readers, the CPS card in the first: the Vitale window lists them all in order.
    FakeView view;
    VitaleCardWindowModel vitale(view, {});
    (void)vitale.setReaders({reader("a", true, false, true), reader("b", true, false, false)});
    // Both readers hold a card, so neither moves ahead and the given order stays.
    EXPECT_EQ(view.drawn().readers, (std::vector<std::string>{"reader a", "reader b"}));
}

TEST(CpsCardWindowModel, getPinNeverGivesAnEmptyPin) {
    FakeView view;
    CpsCardWindowModel model(view, {});
    auto pin = asked([&] { return model.getPin(std::nullopt); });
    ASSERT_TRUE(view.waitFor([](auto& s) { return s.shown && s.pinRow; }));
    EXPECT_EQ(view.drawn().message, "");
    // Unlike the PIN window, this one refuses an empty PIN: the question stays open with the
    // typePin message, and the asking thread goes on waiting until 1234 arrives.
    model.onValidate(SecretText(""));
    EXPECT_EQ(view.drawn().message, CpsCardWindowModel::typePin);
    EXPECT_TRUE(view.drawn().shown);
    model.onValidate(SecretText("1234"));
    EXPECT_EQ(pin.get(), std::optional<std::string>("1234"));

    auto cancelled = asked([&] { return model.getPin("Il vous reste 2 essai(s)"); });
    ASSERT_TRUE(view.waitFor([](auto& s) { return s.message == "Il vous reste 2 essai(s)"; }));
    // The model was built without an exit action, and closing still has to end the question as a
    // cancel.
    model.onCloseRequest();
    EXPECT_EQ(cancelled.get(), std::nullopt);
}

TEST(CpsCardWindowModel, waitUserActionHidesThePinRowUntilReadersAreGiven) {
    FakeView view;
    CpsCardWindowModel model(view, {});
    auto answer = asked([&] { return model.waitUserAction("<html>Veuillez insérer</html>"); });
    ASSERT_TRUE(view.waitShown());
    EXPECT_FALSE(view.drawn().pinRow);
    // Without a PIN row an empty entry is a plain confirmation, so the wait ends with true.
    model.onValidate(SecretText(""));  // no PIN asked for
    EXPECT_TRUE(answer.get());

    // Readers given while the window waits show the PIN row: Valider then wants a PIN.
    auto again = asked([&] { return model.waitUserAction("<html>Encore</html>"); });
    ASSERT_TRUE(view.waitFor([](auto& s) { return s.message == "<html>Encore</html>"; }));
    (void)model.setReaders({reader("a", true)});
    model.onValidate(SecretText(""));
    EXPECT_EQ(view.drawn().message, CpsCardWindowModel::typePin);
    // waitUserAction tells only yes or no: the PIN typed here satisfies the row, but the caller
    // gets just true.
    model.onValidate(SecretText("9999"));
    EXPECT_TRUE(again.get());
}

}  // namespace
}  // namespace mivora::desktop
