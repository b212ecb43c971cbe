// How the agent ends on a display, as a person sees it: a close request on a card window is the
// person's answer and reaches the backend before the end, a failed start is shown until read,
// and the display going away is an orderly end. Keys work where a person expects them.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "agent/TestSupport.hpp"
#include "common/EventWaiter.hpp"
#include "cps/TestToken.hpp"
#include "desktop/AgentOnDisplay.hpp"
#include "desktop/Compositor.hpp"
#include "desktop/XDisplay.hpp"
#include "peers/TestBackend.hpp"
#include "vitale/ApiLecSimFixture.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using testing_support::eventually;
using xdisplay::announced;
using xdisplay::Child;
using xdisplay::output;
using xdisplay::Screen;
using xdisplay::VirtualDisplay;

namespace {

constexpr const char* kSessionId = "0b6a8a52-8d7e-4c4f-b0a5-5d1e3a7c2f91";

// How the person answers the window of a failed start.
enum class Answer { valider, annuler, close };

class DesktopEnds : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xdisplay::tools({"Xvfb", "xdotool", "import"}));
        (void)cpstest::TestToken::get();  // sets SOFTHSM2_CONF for the agent
        fs::create_directories(pictures_);
        for (const char* file : {"api_lec.ini", "tablebin.hab", "tablebin.lec"})
            std::ofstream(sim_.dir() + "/" + file) << "Mode=FLIP_FLOP\r\n";
        // The patient card comes in after the first wait, which is a window to answer.
        sim_.scenario(
            {{"readers",
              json::array{json::object{{"name", "Lecteur Bi-fente"}, {"holds", "both"}}}},
             {"cps", json::object{{"inserted", false}}},
             {"vitale", json::object{{"inserted", false}, {"xml", "facade-two-beneficiaries.xml"}}},
             {"informations", "informations.xml"},
             {"triggers",
              json::array{json::object{
                  {"on", "Lec_IntroductionMstVitale"}, {"call", 1}, {"do", "insertVitale"}}}}});
    }

    /// The agent on the display, with the PIN window and the Vitale windows.
    std::unique_ptr<Child> startAgent(const VirtualDisplay& display,
                                      const peers::TestBackend& backend, const std::string& log,
                                      std::optional<std::string> cpsModule = std::nullopt,
                                      const std::vector<std::string>& more = {}) {
        return startAgentWith({"DISPLAY=" + display.name()}, backend, log, std::move(cpsModule),
                              more);
    }

    /// The agent on a Wayland compositor alone.
    std::unique_ptr<Child> startAgentOn(const xdisplay::Compositor& compositor,
                                        const peers::TestBackend& backend, const std::string& log,
                                        const std::vector<std::string>& more) {
        auto env = compositor.environment();
        // A compositor without a screen has no seat, and Qt's Wayland text input then fails on
        // every focus change; a person's session always has one.
        env.emplace_back("QT_IM_MODULE=none");
        return startAgentWith(env, backend, log, std::nullopt, more);
    }

    /// The agent with `display` ("NAME=value") telling where its windows go.
    std::unique_ptr<Child> startAgentWith(std::vector<std::string> display,
                                          const peers::TestBackend& backend, const std::string& log,
                                          std::optional<std::string> cpsModule,
                                          const std::vector<std::string>& more) {
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(v);
        fs::remove(log);
        display.push_back(xdisplay::kNoSessionBus);
        return std::make_unique<Child>(xdisplay::agentArguments(home_.path(), backend, kSessionId,
                                                                sim_, more, std::move(cpsModule)),
                                       cwd_.path(), log, display);
    }

    /// Sends a command; what comes back is waited for by the function returned.
    static std::function<std::string()> ask(peers::TestBackend& backend, const std::string& topic,
                                            const std::string& body) {
        backend.sendMessage("/topic/" + topic + "/" + kSessionId, body);
        return [&backend, topic] {
            auto frame = backend.waitFrame(
                [&](const peers::PeerFrame& f) {
                    return f.command == "SEND" &&
                           f.headers.at("destination") == "/messages/" + topic + "/" + kSessionId;
                },
                std::chrono::seconds(30));
            return frame ? frame->body : std::string();
        };
    }

    static int count(const std::string& text, const std::string& line) {
        int n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

    static std::string text(const std::string& file) {
        std::ifstream in(file);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    /// Waits until the log says the desktop is on the display: it opens after the link's first
    /// attempt, so the link's announce does not tell.
    static bool onDisplay(const std::string& log, const std::string& platform = "xcb") {
        return eventually(
            [&] {
                return text(log).find("Desktop on the Qt platform " + platform) !=
                       std::string::npos;
            },
            std::chrono::seconds(30));
    }

    const fs::path pictures_ = fs::path(MIVORA_BUILD_DIR) / "desktop-pictures";
    void failedStartAnsweredBy(std::initializer_list<Answer> answers);

    vitale_test::ApiLecSim sim_;
    testing_support::TempDir home_, cwd_;
};

// Button centres in the PIN window.
constexpr int pinOkX = 435, pinOkY = 299, pinCancelX = 339;

// A close request is "Annuler": the backend gets that answer each time, then the agent ends with
// status 0. Ten times for each window: the answer must never lose the race with the end.
TEST_F(DesktopEnds, aCloseRequestOnACardWindowIsAnsweredToTheBackendThenEndsTheAgent) {
    struct Case {
        const char* window;
        const char* topic;
        const char* command;
        const char* answer;
    } cases[] = {
        {"CPS", "cps", R"({"command":"CPS_READ","selectActivity":false})", "Opération abandonnée"},
        {"Vitale", "vitale", R"({"command":"VITALE_READ_WITHOUT_CPS","selectBeneficiaire":false})",
         "Carte vitale non insérée"},
    };
    VirtualDisplay display;
    ASSERT_TRUE(display.ready());
    Screen screen(display.name());
    const std::string log = (pictures_ / "ends-close-request.log").string();
    for (const auto& c : cases) {
        for (int run = 1; run <= 10; ++run) {
            SCOPED_TRACE(std::string(c.window) + " window, run " + std::to_string(run));
            peers::TestBackend backend;
            auto agent = startAgent(display, backend, log);
            ASSERT_TRUE(announced(backend)) << text(log);
            auto reply = ask(backend, c.topic, c.command);
            const auto window = screen.window(c.window);
            ASSERT_FALSE(window.empty()) << text(log);
            ASSERT_EQ(screen.owner(window), agent->pid()) << "a window of this agent";
            screen.requestClose(window);
            const auto body = reply();
            EXPECT_NE(body.find(c.answer), std::string::npos) << body << "\n" << text(log);
            EXPECT_EQ(agent->wait(), 0) << text(log);
            EXPECT_NE(text(log).find("Mivora - shutdown"), std::string::npos) << text(log);
            // The next agent's window is the only one of its title.
            ASSERT_TRUE(screen.gone(c.window));
        }
    }
}

// A start with a CPS module that does not load, on this display, answered each way in turn.
void DesktopEnds::failedStartAnsweredBy(std::initializer_list<Answer> answers) {
    VirtualDisplay display;
    ASSERT_TRUE(display.ready());
    Screen screen(display.name());
    const std::string log = (pictures_ / "ends-failed-start.log").string();
    // A real installation's depth, one folder named at length: the message takes more than one
    // line, and that folder's name more than a line of its own.
    std::string folder;
    while (folder.size() < 180) folder += "poste_de_travail_du_cabinet_medical_";
    folder.resize(180);
    const std::string module = "/home/cabinet_dr_martin/.local/share/mivora_agent/" + folder +
                               "/cps/libcps3_pkcs11_lux.so";
    for (auto answer : answers) {
        SCOPED_TRACE(static_cast<int>(answer));
        peers::TestBackend backend;
        // At debug level the answer is logged: the start must fail only after it.
        auto agent = startAgent(display, backend, log, module, {"-Dlogging.level.root=debug"});
        const auto window = screen.window("CPS");
        ASSERT_FALSE(window.empty()) << text(log);
        const auto g = screen.geometry(window);
        EXPECT_EQ(g.width, 514);
        EXPECT_EQ(g.height, 337);
        if (answer == Answer::valider) screen.picture(window, pictures_ / "10-failed-start.png");
        EXPECT_NE(text(log).find("Erreur lors du chargement du module " + module + "."),
                  std::string::npos)
            << text(log);
        switch (answer) {
            case Answer::valider:
                screen.click(window, pinOkX, pinOkY);
                break;
            case Answer::annuler:
                screen.click(window, pinCancelX, pinOkY);
                break;
            case Answer::close:
                screen.requestClose(window);
                break;
        }
        EXPECT_EQ(agent->wait(), 1) << text(log);
        EXPECT_EQ(backend.connections(), 0u) << "the start failed before the link";
        // The window waited for the person: the start failed after the answer, not before.
        const auto logged = text(log);
        const auto answered =
            logged.find(answer == Answer::valider ? "] notifyLock()" : "] notifyAndDispose()");
        const auto failed = logged.find("Application run failed");
        EXPECT_NE(answered, std::string::npos) << logged;
        EXPECT_NE(failed, std::string::npos) << logged;
        EXPECT_LT(answered, failed) << logged;
    }
}

// A CPS module that does not load fails the start, but the person at the workstation is told
// why first: the PIN window stays with the message until it is answered.
TEST_F(DesktopEnds, aModuleThatDoesNotLoadIsShownUntilThePersonAnswersThenTheStartFails) {
    failedStartAnsweredBy({Answer::valider, Answer::annuler});
}

// A close request on that window answers it too: the start still fails, with status 1.
TEST_F(DesktopEnds, aCloseRequestOnTheKeptWindowEndsTheStartWithStatusOne) {
    failedStartAnsweredBy({Answer::close});
}

// The display going away (the X server, or the Wayland compositor at a session's logout) is an
// orderly end: the command waiting on a window is answered "Annuler" to the backend, the
// shutdown logged, status 0.
TEST_F(DesktopEnds, theDisplayGoingAwayAnswersTheWaitingCommandAndEndsTheAgentInOrder) {
    ASSERT_TRUE(xdisplay::tools({"weston"}));
    for (const bool wayland : {false, true}) {
        SCOPED_TRACE(wayland ? "Wayland" : "X11");
        const std::string log =
            (pictures_ / (wayland ? "ends-compositor-gone.log" : "ends-display-gone.log")).string();
        std::optional<VirtualDisplay> display;
        std::optional<xdisplay::Compositor> compositor;
        peers::TestBackend backend;
        // At debug level the window's wait is logged.
        const std::vector<std::string> debug{"-Dlogging.level.root=debug"};
        std::unique_ptr<Child> agent;
        if (wayland) {
            compositor.emplace();
            ASSERT_TRUE(compositor->ready());
            agent = startAgentOn(*compositor, backend, log, debug);
        } else {
            display.emplace();
            ASSERT_TRUE(display->ready());
            agent = startAgent(*display, backend, log, std::nullopt, debug);
        }
        ASSERT_TRUE(announced(backend)) << text(log);
        ASSERT_TRUE(onDisplay(log, wayland ? "wayland" : "xcb")) << text(log);
        auto reply = ask(backend, "cps", R"({"command":"CPS_READ","selectActivity":false})");
        ASSERT_TRUE(eventually([&] { return text(log).find("_putLock()") != std::string::npos; },
                               std::chrono::seconds(30)))
            << text(log);
        if (wayland)
            compositor->stop();
        else
            display->stop();
        const auto body = reply();
        EXPECT_NE(body.find("Opération abandonnée"), std::string::npos) << body << "\n"
                                                                        << text(log);
        EXPECT_EQ(agent->wait(), 0) << text(log);
        const auto logged = text(log);
        EXPECT_EQ(count(logged, "The display has gone away"), 1) << logged;
        EXPECT_NE(logged.find("Mivora - shutdown"), std::string::npos) << logged;
        EXPECT_NE(logged.find("Force Halt"), std::string::npos) << logged;
    }
}

// Qt's Wayland plugin meets the compositor's end on the event thread and on its reading thread,
// most often both when no window is busy: the end is taken once, by the first, in order.
TEST_F(DesktopEnds, theEndOfAWaylandSessionIsTakenOnceWhicheverThreadsMeetIt) {
    ASSERT_TRUE(xdisplay::tools({"weston"}));
    const std::string log = (pictures_ / "ends-compositor-gone-idle.log").string();
    for (int run = 1; run <= 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        xdisplay::Compositor compositor;
        ASSERT_TRUE(compositor.ready());
        peers::TestBackend backend;
        auto agent = startAgentOn(compositor, backend, log, {});
        ASSERT_TRUE(announced(backend)) << text(log);
        // The start done, the display watched since the desktop opened.
        ASSERT_TRUE(
            eventually([&] { return text(log).find("splash screen hide") != std::string::npos; },
                       std::chrono::seconds(30)))
            << text(log);
        compositor.stop();
        EXPECT_EQ(agent->wait(), 0) << text(log);
        const auto logged = text(log);
        EXPECT_EQ(count(logged, "The display has gone away"), 1) << logged;
        EXPECT_EQ(count(logged, "Mivora - shutdown"), 1) << logged;
    }
}

// The keyboard as a person uses it: Escape answers a window as "Annuler", Tab moves to a button
// and Enter presses it, and the beneficiary list has the keyboard when its window opens (Down
// and Enter, without Tab or a click).
TEST_F(DesktopEnds, aPersonAnswersTheWindowsWithTheKeyboardAlone) {
    VirtualDisplay display;
    ASSERT_TRUE(display.ready());
    Screen screen(display.name());
    const std::string log = (pictures_ / "ends-keyboard.log").string();
    peers::TestBackend backend;
    auto agent = startAgent(display, backend, log);
    ASSERT_TRUE(announced(backend)) << text(log);
    const std::string read = R"({"command":"VITALE_READ_WITHOUT_CPS","selectBeneficiaire":true})";

    // The card wait, refused with Escape (the card comes in afterwards).
    auto refused = ask(backend, "vitale", read);
    ASSERT_FALSE(screen.window("Vitale").empty()) << text(log);
    screen.keys("Escape");
    EXPECT_NE(refused().find("Carte vitale non insérée"), std::string::npos) << text(log);
    ASSERT_TRUE(screen.gone("Vitale")) << "Escape hides the window";

    // Tab takes the keyboard from the PIN field to "Valider", then to "Annuler", which shows it;
    // Enter there answers "Annuler".
    auto pinRefused = ask(backend, "cps", R"({"command":"CPS_READ","selectActivity":false})");
    const auto pin = screen.window("CPS");
    ASSERT_FALSE(pin.empty()) << text(log);
    screen.keys("Tab Tab");
    screen.picture(pin, pictures_ / "15-pin-keyboard-on-annuler.png");
    screen.keys("Return");
    EXPECT_NE(pinRefused().find("Opération abandonnée"), std::string::npos) << text(log);
    ASSERT_TRUE(screen.gone("CPS"));

    // The card is there: the choice of a beneficiary comes at once.
    backend.sendMessage("/topic/vitale/" + std::string(kSessionId), read);
    const auto choice = screen.window("Vitale");
    ASSERT_FALSE(choice.empty()) << text(log);
    screen.picture(choice, pictures_ / "11-beneficiary-choice-keyboard.png");
    screen.keys("Down Return");
    auto frame = backend.waitFrame(
        [](const peers::PeerFrame& f) {
            return f.command == "SEND" &&
                   f.headers.at("destination") == "/messages/vitale/" + std::string(kSessionId);
        },
        std::chrono::seconds(30), 2);
    ASSERT_TRUE(frame) << text(log);
    EXPECT_NE(frame->body.find(R"("beneficiaireSelected":1)"), std::string::npos) << frame->body;
}

// With two monitors side by side, a card window opens in the middle of the one that holds the
// pointer when it is first shown.
TEST_F(DesktopEnds, aCardWindowOpensOnTheMonitorThatHoldsThePointer) {
    ASSERT_TRUE(xdisplay::tools({"xrandr"}));
    VirtualDisplay display("2048x768x24");
    ASSERT_TRUE(display.ready());
    Screen screen(display.name());
    (void)screen.run("xrandr --setmonitor Left 1024/270x768/203+0+0 screen");
    (void)screen.run("xrandr --setmonitor Right 1024/270x768/203+1024+0 none");
    ASSERT_NE(screen.run("xrandr --listmonitors").find("Monitors: 2"), std::string::npos);
    const std::string log = (pictures_ / "ends-two-monitors.log").string();
    peers::TestBackend backend;
    auto agent = startAgent(display, backend, log);
    ASSERT_TRUE(announced(backend)) << text(log);
    // The PIN window and the CPS card window are asked for twice: "Annuler" hides the PIN
    // window and gives the CPS card window's native window back; both come again at the same
    // place, with the keyboard, the CPS card window in a native window made anew.
    const struct {
        const char* window;
        const char* topic;
        const char* command;
        int pointerX, left, shows;
        bool madeAnew;
        const char* picture;
    } cases[] = {
        {"CPS", "cps", R"({"command":"CPS_READ","selectActivity":false})", 1700, 1024 + 512 - 257,
         2, false, "CPS"},
        {"Vitale", "vitale", R"({"command":"VITALE_READ_WITHOUT_CPS","selectBeneficiaire":false})",
         300, 512 - 257, 1, false, "Vitale"},
        {"CPS", "vitale", R"({"command":"VITALE_READ","selectBeneficiaire":false})", 300, 512 - 257,
         2, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        (void)screen.run("xdotool mousemove " + std::to_string(c.pointerX) + " 500");
        std::string before;
        for (int shown = 0; shown < c.shows; ++shown) {
            SCOPED_TRACE(shown);
            auto reply = ask(backend, c.topic, c.command);
            const auto window = screen.window(c.window);
            ASSERT_FALSE(window.empty()) << text(log);
            if (shown > 0) {
                EXPECT_EQ(window != before, c.madeAnew);
            }
            before = window;
            const auto g = screen.geometry(window);
            EXPECT_EQ(g.x, c.left);
            EXPECT_EQ(g.y, 768 / 2 - 337 / 2);
            EXPECT_TRUE(
                eventually([&] { return screen.run("xdotool getwindowfocus") == window + "\n"; },
                           std::chrono::seconds(10)));
            if (shown == 0 && c.picture != nullptr) {
                // The window's picture, then the whole desktop's, both monitors.
                screen.picture(window,
                               pictures_ / (std::string("16-two-monitors-") + c.picture + ".png"));
                const auto desktop =
                    pictures_ / (std::string("17-two-monitors-desktop-") + c.picture + ".png");
                (void)screen.run("import -window root '" + desktop.string() + "'");
            }
            screen.keys("Escape");
            EXPECT_FALSE(reply().empty()) << text(log);
            ASSERT_TRUE(screen.gone(c.window));
        }
    }
}

}  // namespace
