// The keyboard under each platform theme a session gives Qt (XDG_CURRENT_DESKTOP unset, GNOME,
// XFCE, KDE) and on Wayland: Enter in a list answers "Valider", the arrows move in it, and Tab
// reaches every button of every window and box. Qt picks its theme once, when the application
// starts: each case is a run of this program of its own, on a virtual X display or a headless
// Wayland compositor.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "desktop/Compositor.hpp"
#include "desktop/QtWaits.hpp"
#include "desktop/XDisplay.hpp"
#include "desktop/qt/CardWindowViews.hpp"
#include "desktop/qt/PinWindowView.hpp"
#include "desktop/qt/QtDesktop.hpp"

namespace mivora::desktop::qt {
namespace {

// Set in the run of one theme.
constexpr const char* kThemeRun = "MIVORA_THEME_RUN";

// The window of a kind once it is shown and has the keyboard.
template <class View>
View* active() {
    View* view = nullptr;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            for (auto* widget : QApplication::topLevelWidgets())
                if (auto* v = dynamic_cast<View*>(widget); v && v->isVisible()) view = v;
            if (view == nullptr) return false;
            QApplication::setActiveWindow(view);
            return view->isActiveWindow();
        },
        20000));
    return view;
}

QString nameOf(const QWidget* w) {
    if (w == nullptr) return QStringLiteral("(none)");
    if (const auto* b = qobject_cast<const QPushButton*>(w)) return b->text().remove(u'&');
    return QString::fromLatin1(w->metaObject()->className());
}

// Where Tab takes the keyboard, from where it is, once round the window.
std::vector<QWidget*> tabRound(QWidget& window) {
    std::vector<QWidget*> seen;
    for (int i = 0; i < 12; ++i) {
        QWidget* at = window.focusWidget();
        QTest::keyClick(at != nullptr ? at : &window, Qt::Key_Tab);
        QWidget* now = window.focusWidget();
        if (!seen.empty() && now == seen.front()) break;
        seen.push_back(now);
    }
    QStringList names;
    for (auto* w : seen) names << nameOf(w);
    std::printf("Tab in \"%s\": %s\n", qPrintable(window.windowTitle()),
                qPrintable(names.join(QStringLiteral(" -> "))));
    return seen;
}

::testing::AssertionResult reaches(const std::vector<QWidget*>& round,
                                   const std::vector<QWidget*>& wanted) {
    for (auto* w : wanted)
        if (std::find(round.begin(), round.end(), w) == round.end())
            return ::testing::AssertionFailure() << "Tab never reaches " << qPrintable(nameOf(w));
    return ::testing::AssertionSuccess();
}

class InTheme : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        desktop_ = QtDesktop::open().release();
        ASSERT_NE(desktop_, nullptr);
        ASSERT_EQ(QApplication::platformName().toStdString(), std::getenv("QT_QPA_PLATFORM"));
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
QtDesktop* InTheme::desktop_ = nullptr;

// What the theme does to a list that nothing filters: some themes open its drop-down on Enter,
// the fault the card windows' lists must not have. Printed for the record, not judged.
TEST_F(InTheme, aPlainListOnEnter) {
    QWidget window;
    auto* list = new QComboBox(&window);
    list->addItems({QStringLiteral("a"), QStringLiteral("b")});
    window.show();
    QApplication::setActiveWindow(&window);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Return);
    const bool opened = QTest::qWaitFor([&] { return list->view()->isVisible(); }, 300);
    std::printf("A plain list on Enter: %s\n", opened ? "opens its drop-down" : "stays closed");
    list->hidePopup();
}

// The list has the keyboard when its window opens: the arrows move in it, Enter answers
// "Valider" with the entry chosen, and the drop-down stays closed.
TEST_F(InTheme, enterInAListAnswersValiderAndTheArrowsMoveInIt) {
    const struct {
        const char* list;
        std::vector<std::string> entries;
        // Asks from another thread; the answer as the window's caller gets it.
        std::function<std::future<std::optional<int>>(const std::vector<std::string>&)> ask;
        std::function<CardWindowWidget*()> window;
        std::function<QComboBox*(CardWindowWidget&)> listOf;
        int downs;
        Qt::Key enter;
    } cases[] = {
        {"activity",
         {"Cabinet A - 1", "Cabinet B - 2", "Cabinet C - 3"},
         [](const std::vector<std::string>& entries) {
             return std::async(std::launch::async, [entries] {
                 return std::optional<int>(desktop_->pinWindow().selectActivity(entries));
             });
         },
         [] { return static_cast<CardWindowWidget*>(active<PinWindowView>()); },
         [](CardWindowWidget& w) { return static_cast<PinWindowView&>(w).structureList(); },
         2,
         Qt::Key_Return},
        {"beneficiary",
         {"A a - 01/02/1990", "B b - 03/04/2000", "C c - "},
         [](const std::vector<std::string>& entries) {
             return std::async(std::launch::async, [entries] {
                 return desktop_->vitaleCardWindow().selectBeneficiaire(entries);
             });
         },
         [] { return static_cast<CardWindowWidget*>(active<VitaleCardWindowView>()); },
         [](CardWindowWidget& w) {
             return static_cast<VitaleCardWindowView&>(w).beneficiaireList();
         },
         1,
         Qt::Key_Enter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        auto answer = c.ask(c.entries);
        auto* window = c.window();
        ASSERT_NE(window, nullptr);
        QComboBox* list = c.listOf(*window);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->focusWidget() == list; }, 20000));
        for (int i = 0; i < c.downs; ++i) QTest::keyClick(list, Qt::Key_Down);
        EXPECT_EQ(list->currentIndex(), c.downs);
        QTest::keyClick(list, c.enter);
        EXPECT_FALSE(list->view()->isVisible());
        const bool validated = QTest::qWaitFor(
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            2000);
        std::printf("Enter in the %s list: %s\n", c.list, validated ? "Valider" : "no answer");
        if (!validated) {
            list->hidePopup();
            QTest::mouseClick(window->okButton(), Qt::LeftButton);
        }
        EXPECT_TRUE(validated);
        EXPECT_EQ(answered(answer), std::optional<int>(c.downs));
    }
}

TEST_F(InTheme, tabReachesEveryButtonOfTheCardWindows) {
    auto pinAnswer =
        std::async(std::launch::async, [] { return desktop_->pinWindow().getPin(oneReader()); });
    auto* pin = active<PinWindowView>();
    ASSERT_NE(pin, nullptr);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return pin->focusWidget() == pin->pinPasswordField(); }, 20000));
    EXPECT_TRUE(
        reaches(tabRound(*pin), {pin->pinPasswordField(), pin->okButton(), pin->cancelButton()}));
    QTest::mouseClick(pin->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(answered(pinAnswer), std::nullopt);

    const std::vector<std::string> entries{"A a - 01/02/1990", "B b - 03/04/2000"};
    auto beneficiary = std::async(std::launch::async, [&] {
        return desktop_->vitaleCardWindow().selectBeneficiaire(entries);
    });
    auto* vitale = active<VitaleCardWindowView>();
    ASSERT_NE(vitale, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return vitale->focusWidget() == vitale->beneficiaireList(); },
                                20000));
    EXPECT_TRUE(reaches(tabRound(*vitale),
                        {vitale->beneficiaireList(), vitale->okButton(), vitale->cancelButton()}));
    QTest::mouseClick(vitale->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(answered(beneficiary), std::nullopt);

    auto cpsPin = std::async(std::launch::async,
                             [] { return desktop_->cpsCardWindow().getPin(std::nullopt); });
    auto* cps = active<CpsCardWindowView>();
    ASSERT_NE(cps, nullptr);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return cps->focusWidget() == cps->pinPasswordField(); }, 20000));
    EXPECT_TRUE(
        reaches(tabRound(*cps), {cps->pinPasswordField(), cps->okButton(), cps->cancelButton()}));
    QTest::mouseClick(cps->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(answered(cpsPin), std::nullopt);
}

// Runs `act` on the top-level window of a type with this title once it is shown and has the
// keyboard; from a timer, as a box that is waited for runs a loop of its own.
template <class Window>
void onceShown(const QString& title, std::function<void(Window&)> act) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, title, act] {
        for (auto* widget : QApplication::topLevelWidgets()) {
            auto* w = qobject_cast<Window*>(widget);
            if (w == nullptr || !w->isVisible() || w->windowTitle() != title) continue;
            QApplication::setActiveWindow(w);
            if (!w->isActiveWindow()) return;
            timer->stop();
            timer->deleteLater();
            act(*w);
            return;
        }
    });
    timer->start(20);
}

std::vector<QWidget*> all(const QWidget& window, std::initializer_list<const char*> classes) {
    std::vector<QWidget*> found;
    for (auto* w : window.findChildren<QWidget*>())
        for (const char* c : classes)
            if (w->inherits(c) && w->isVisible()) found.push_back(w);
    return found;
}

TEST_F(InTheme, tabReachesEveryFieldAndButtonOfTheBoxes) {
    // The proxy form: both fields, OK and Cancel.
    onceShown<QDialog>(QStringLiteral("Configuration"), [](QDialog& form) {
        const auto parts = all(form, {"QLineEdit", "QPushButton"});
        EXPECT_EQ(parts.size(), 4u);
        EXPECT_TRUE(reaches(tabRound(form), parts));
        form.reject();
    });
    auto proxy = std::async(std::launch::async, [] {
        return desktop_->askProxy(ProxyFields{"proxy.local", "3128"});
    });
    EXPECT_EQ(answered(proxy), std::nullopt);

    // The diagnosis: its OK.
    onceShown<QDialog>(QStringLiteral("Diagnostique"), [](QDialog& report) {
        EXPECT_TRUE(reaches(tabRound(report), all(report, {"QPushButton"})));
        report.accept();
    });
    auto diagnosis = std::async(std::launch::async, [] {
        desktop_->showDiagnosis(DiagnosisView{{{"Lecteur", "OK"}}, "{}"});
        return true;
    });
    EXPECT_TRUE(answered(diagnosis));

    // The About box and a message box: their OK.
    std::promise<bool> aboutSeen, messageSeen;
    onceShown<QDialog>(QStringLiteral("A propos"), [&](QDialog& about) {
        EXPECT_TRUE(reaches(tabRound(about), all(about, {"QPushButton"})));
        about.close();
        aboutSeen.set_value(true);
    });
    desktop_->showRichMessage(
        RichMessage{"A propos", "images/48.png", "DejaVu Sans", 12, {{"Mivora", std::nullopt}}});
    auto about = aboutSeen.get_future();
    EXPECT_TRUE(answered(about));
    onceShown<QMessageBox>(QStringLiteral("Mivora"), [&](QMessageBox& message) {
        EXPECT_TRUE(reaches(tabRound(message), all(message, {"QPushButton"})));
        message.close();
        messageSeen.set_value(true);
    });
    desktop_->showMessage(MessageBox{"Mivora", "Version à jour.", BoxKind::information, ""});
    auto message = messageSeen.get_future();
    EXPECT_TRUE(answered(message));
}

// One theme: this program again, on a display of its own, with the session's desktop set.
struct Theme {
    const char* name;
    const char* currentDesktop;  // nullptr: unset
    bool wayland = false;
    friend void PrintTo(const Theme& theme, std::ostream* out) { *out << theme.name; }
};

class ThemedKeys : public ::testing::TestWithParam<Theme> {};

TEST_P(ThemedKeys, theKeyboardWorksInEveryWindow) {
    ASSERT_TRUE(xdisplay::tools({"Xvfb", "weston"}));
    std::optional<xdisplay::VirtualDisplay> display;
    std::optional<xdisplay::Compositor> compositor;
    std::vector<std::string> env{std::string(kThemeRun) + "=1", xdisplay::kNoSessionBus};
    if (GetParam().wayland) {
        compositor.emplace();
        ASSERT_TRUE(compositor->ready());
        env.emplace_back("QT_QPA_PLATFORM=wayland");
        // A compositor without a screen has no seat, and Qt's Wayland text input then fails on
        // every focus change; a person's session always has one.
        env.emplace_back("QT_IM_MODULE=none");
        // Qt's Wayland plugin leaves its protocol objects to the end of the process (the agent
        // itself never ends through the static destructors).
        env.emplace_back("LSAN_OPTIONS=detect_leaks=0");
        for (const auto& e : compositor->environment()) env.push_back(e);
    } else {
        display.emplace();
        ASSERT_TRUE(display->ready());
        env.emplace_back("QT_QPA_PLATFORM=xcb");
        env.push_back("DISPLAY=" + display->name());
    }
    const auto folder = std::filesystem::path(MIVORA_BUILD_DIR) / "desktop-pictures";
    std::filesystem::create_directories(folder);
    const std::string log = (folder / ("themed-keys-" + std::string(GetParam().name) + ".log"));
    std::filesystem::remove(log);
    for (const char* v :
         {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
          "QT_QPA_PLATFORMTHEME", "WAYLAND_DISPLAY", "DISPLAY"})
        unsetenv(v);
    if (GetParam().currentDesktop != nullptr)
        env.push_back("XDG_CURRENT_DESKTOP=" + std::string(GetParam().currentDesktop));
    xdisplay::Child run({"/proc/self/exe", "--gtest_filter=InTheme.*"},
                        std::filesystem::current_path(), log, env);
    const int status = run.wait(std::chrono::seconds(120));
    std::ifstream in(log);
    const std::string out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(status, 0) << out;
    std::printf("%s", out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Themes, ThemedKeys,
                         ::testing::Values(Theme{"none", nullptr}, Theme{"GNOME", "GNOME"},
                                           Theme{"XFCE", "XFCE"}, Theme{"KDE", "KDE"},
                                           Theme{"Wayland", nullptr, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mivora::desktop::qt

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The runs of one theme carry out the window tests; the program itself only starts them.
    if (std::getenv(mivora::desktop::qt::kThemeRun) == nullptr)
        ::testing::GTEST_FLAG(filter) += ":-InTheme.*";
    return RUN_ALL_TESTS();
}
