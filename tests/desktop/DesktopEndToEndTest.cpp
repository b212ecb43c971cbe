// The agent with its default window providers on a virtual X display: a person's keys and clicks
// (xdotool) answer the real windows; a picture of each window is written under the build folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/TestSupport.hpp"
#include "cps/TestToken.hpp"
#include "desktop/AgentOnDisplay.hpp"
#include "desktop/XDisplay.hpp"
#include "peers/TestBackend.hpp"
#include "vitale/ApiLecSimFixture.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using xdisplay::announced;
using xdisplay::Child;
using xdisplay::output;

namespace {

constexpr const char* kSessionId = "6d0c3c7e-1f7a-4a8e-9a57-2c4f3b1d9e10";
const std::string kPictures = MIVORA_PICTURES;

// Button centres in the windows (the PIN window, and the two windows of the Vitale side).
constexpr int pinOkX = 435, pinOkY = 299;
constexpr int cardOkX = 462, cardOkY = 312, cardCancelX = 376;

// The virtual display with its X11 notification area, and the agent on it.
class DesktopEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xdisplay::tools({"Xvfb", "xdotool", "xprop", "import", "convert", "compare",
                                     "identify", "trayer", "xev", "stdbuf"}));
        (void)cpstest::TestToken::get();  // sets SOFTHSM2_CONF for the agent
        fs::create_directories(pictures_);
        for (const char* file : {"api_lec.ini", "tablebin.hab", "tablebin.lec"})
            std::ofstream(sim_.dir() + "/" + file) << "Mode=FLIP_FLOP\r\n";
        ASSERT_TRUE(display_.ready());
        // An X11 notification area for the agent's icons (no session bus: no
        // StatusNotifierItem host).
        tray_ = std::make_unique<Child>(
            std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right",
                                     "--widthtype", "pixel", "--width", "64", "--height", "24",
                                     "--transparent", "false"},
            cwd_.path(), "/dev/null", std::vector<std::string>{"DISPLAY=" + display_.name()});
        ASSERT_FALSE(screen_.trayArea().empty());
    }

    /// The agent on the display with the test token and the simulated Vitale library, its
    /// installation folder `home`, `more` added to its arguments.
    std::unique_ptr<Child> startAgent(const peers::TestBackend& backend, const fs::path& home,
                                      const std::string& log,
                                      const std::vector<std::string>& more = {}) {
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(v);
        fs::remove(log);
        return std::make_unique<Child>(
            xdisplay::agentArguments(home, backend, kSessionId, sim_, more), cwd_.path(), log,
            std::vector<std::string>{"DISPLAY=" + display_.name(), xdisplay::kNoSessionBus});
    }

    /// Sends a command; the function returned waits for the nth answer on its topic.
    static std::function<json::object()> ask(peers::TestBackend& backend, const std::string& topic,
                                             const std::string& body, std::size_t nth) {
        backend.sendMessage("/topic/" + topic + "/" + kSessionId, body);
        return [&backend, topic, nth] {
            auto frame = backend.waitFrame(
                [&](const peers::PeerFrame& f) {
                    return f.command == "SEND" &&
                           f.headers.at("destination") == "/messages/" + topic + "/" + kSessionId;
                },
                60s, nth);
            return frame ? json::parse(frame->body).as_object() : json::object{};
        };
    }

    [[nodiscard]] std::function<bool(const std::string&)> titled(const std::string& title) const {
        return [this, title](const std::string& id) { return screen_.name(id) == title; };
    }

    /// A list or a menu that opens: a new window of the agent that is no tooltip.
    [[nodiscard]] bool popup(const std::string& id) const {
        const auto p = screen_.run("xprop -id " + id + " _NET_WM_WINDOW_TYPE WM_CLASS");
        return p.find("\"mivora-agent\"") != std::string::npos &&
               p.find("_NET_WM_WINDOW_TYPE_TOOLTIP") == std::string::npos;
    }

    /// The menu of a tray icon, opened by its right button; empty when none opens.
    std::string openMenu(const std::string& icon) {
        const auto from = watch_.mark();
        screen_.clickMiddle(icon, 3);
        return watch_.mapped(
            from, [this](const std::string& id) { return popup(id); }, 10s);
    }

    const fs::path pictures_ = fs::path(MIVORA_BUILD_DIR) / "desktop-pictures";
    vitale_test::ApiLecSim sim_;
    testing_support::TempDir cwd_;
    xdisplay::VirtualDisplay display_;
    xdisplay::MapWatch watch_{display_.name()};
    xdisplay::Screen screen_{display_.name()};
    std::unique_ptr<Child> tray_;
};

TEST_F(DesktopEndToEnd, aPersonAnswersTheRealWindowsOfTheDefaultProviders) {
    const fs::path& pictures = pictures_;
    auto& screen = screen_;
    auto& watch = watch_;
    sim_.scenario(
        {{"readers", json::array{json::object{{"name", "Lecteur Bi-fente"}, {"holds", "both"}}}},
         {"cps", json::object{{"inserted", false},
                              {"civilite", "22"},
                              {"nom", "DOCTEUR ESSAI"},
                              {"pin", "4321"},
                              {"etat", 0}}},
         {"vitale", json::object{{"inserted", false}, {"xml", "facade-two-beneficiaries.xml"}}},
         {"informations", "informations.xml"},
         {"triggers",
          json::array{json::object{
              {"on", "Lec_IntroductionMstVitale"}, {"call", 1}, {"do", "insertVitale"}}}}});

    peers::TestBackend backend;
    testing_support::TempDir home;
    const std::string log = (pictures / "agent.log").string();
    // The PIN window with its own icon too.
    auto agent = startAgent(backend, home.path(), log, {"-Dmivora.cps.pinProvider.systray=true"});
    auto agentLog = [&] { return output("cat '" + log + "'"); };
    ASSERT_TRUE(announced(backend)) << agentLog();

    auto ask = [&](const std::string& topic, const std::string& body, std::size_t nth) {
        return DesktopEndToEnd::ask(backend, topic, body, nth);
    };
    auto popup = [this](const std::string& id) { return this->popup(id); };

    // The CPS card: the login asks for the PIN, then the activity.
    auto mark = watch.mark();
    auto cpsRead = ask("cps", R"({"command":"CPS_READ","selectActivity":true})", 1);
    const auto pin = watch.mapped(mark, titled("CPS"));
    ASSERT_FALSE(pin.empty()) << agentLog();
    const auto g = screen.geometry(pin);
    EXPECT_EQ(g.width, 514);
    EXPECT_EQ(g.height, 337);
    EXPECT_EQ(g.x, 1024 / 2 - 514 / 2);
    EXPECT_EQ(g.y, 768 / 2 - 337 / 2);
    // Undecorated and on top, as the window asks the window manager.
    const auto properties = screen.run("xprop -id " + pin + " _NET_WM_STATE _MOTIF_WM_HINTS");
    EXPECT_NE(properties.find("_NET_WM_STATE_ABOVE"), std::string::npos) << properties;
    EXPECT_NE(properties.find("_MOTIF_WM_HINTS"), std::string::npos) << properties;
    screen.picture(pin, pictures / "1-pin.png");
    // The reader list (two SoftHSM slots hold a token) opened for its picture.
    mark = watch.mark();
    screen.click(pin, 514 - 27 - 396 / 2, 112 + 14);
    const auto list = watch.mapped(mark, popup);
    ASSERT_FALSE(list.empty());
    screen.pictureOfAll(pictures / "2-reader-choice-screen.png");
    mark = watch.mark();
    screen.key(pin, "Escape");
    ASSERT_TRUE(watch.unmapped(mark, list));
    screen.click(pin, 514 - 27 - 79 / 2, 159 + 14);  // back to the PIN field
    screen.type(pin, "1234");
    // The same window comes back for the activity once the login is done.
    mark = watch.mark();
    screen.key(pin, "Return");
    ASSERT_TRUE(watch.unmapped(mark, pin)) << agentLog();
    const auto activity = watch.mapped(mark, titled("CPS"));
    ASSERT_FALSE(activity.empty()) << agentLog();
    screen.picture(activity, pictures / "3-activity-choice.png");
    screen.click(activity, pinOkX, pinOkY);
    auto card = cpsRead();
    EXPECT_FALSE(card.contains("error") && !card.at("error").is_null()) << json::serialize(card);
    ASSERT_TRUE(card.contains("cpsCardInfo")) << json::serialize(card);
    EXPECT_FALSE(card.at("cpsCardInfo").is_null());

    // The patient card: a wait for the card, then the choice of a beneficiary.
    mark = watch.mark();
    auto vitaleRead =
        ask("vitale", R"({"command":"VITALE_READ_WITHOUT_CPS","selectBeneficiaire":true})", 1);
    const auto wait = watch.mapped(mark, titled("Vitale"));
    ASSERT_FALSE(wait.empty()) << agentLog();
    screen.picture(wait, pictures / "4-vitale-card-wait.png");
    mark = watch.mark();
    screen.click(wait, cardOkX, cardOkY);
    ASSERT_TRUE(watch.unmapped(mark, wait));
    const auto choice = watch.mapped(mark, titled("Vitale"));
    ASSERT_FALSE(choice.empty()) << agentLog();
    screen.picture(choice, pictures / "5-beneficiary-choice.png");
    screen.click(choice, cardOkX, cardOkY);
    auto read = vitaleRead();
    EXPECT_TRUE(read.contains("vitaleInfo")) << json::serialize(read);

    // The CPS card asked for by the Vitale side, refused.
    mark = watch.mark();
    auto withCps = ask("vitale", R"({"command":"VITALE_READ","selectBeneficiaire":false})", 2);
    const auto cpsWait = watch.mapped(mark, titled("CPS"));
    ASSERT_FALSE(cpsWait.empty()) << agentLog();
    screen.picture(cpsWait, pictures / "6-cps-card-wait.png");
    mark = watch.mark();
    screen.click(cpsWait, cardCancelX, cardOkY);
    auto refused = withCps();
    EXPECT_FALSE(refused.empty());
    ASSERT_TRUE(watch.unmapped(mark, cpsWait));

    // Two icons, each told by its picture, each opening its own menu: the agent's (five entries)
    // and the PIN window's ("Quitter" alone).
    const auto icons = screen.dockedIcons("mivora-agent", 2);
    ASSERT_EQ(icons.size(), 2U) << screen.run("xdotool search --onlyvisible --class mivora-agent");
    auto openMenu = [this](const std::string& icon) { return this->openMenu(icon); };
    auto closeMenu = [&](const std::string& menu) {
        const auto from = watch.mark();
        (void)screen.run("xdotool key Escape");
        return watch.unmapped(from, menu);
    };
    std::string agentIcon, pinIcon;
    for (const auto& icon : icons) {
        const auto shown = pictures / ("icon-" + icon + ".png");
        screen.picture(icon, shown);
        const double agentPicture = xdisplay::iconDistance(shown, kPictures + "/48.png");
        const double pinPicture = xdisplay::iconDistance(shown, kPictures + "/16X16.png");
        fs::remove(shown);
        const bool agents = agentPicture < pinPicture;
        (agents ? agentIcon : pinIcon) = icon;
        const auto menu = openMenu(icon);
        ASSERT_FALSE(menu.empty()) << "no menu for icon " << icon;
        // The agent's menu holds five entries, the PIN window's one.
        const bool agentsMenu = screen.geometry(menu).height >= 50;
        EXPECT_EQ(agentsMenu, agents)
            << (agents ? "the agent's icon" : "the PIN window's icon") << " (pictures "
            << agentPicture << " / " << pinPicture << ") opened the other icon's menu";
        screen.pictureOfAll(pictures /
                            (agents ? "8-tray-menu-screen.png" : "7-pin-tray-menu-screen.png"));
        ASSERT_TRUE(closeMenu(menu));
    }
    ASSERT_FALSE(agentIcon.empty()) << "no icon shows the agent's picture";
    ASSERT_FALSE(pinIcon.empty()) << "no icon shows the PIN window's picture";

    // The agent's menu opens the About box.
    const auto agentMenu = openMenu(agentIcon);
    ASSERT_FALSE(agentMenu.empty());
    mark = watch.mark();
    screen.click(agentMenu, screen.geometry(agentMenu).width / 2, 10);  // the first entry
    const auto about = watch.mapped(mark, [&](const std::string& id) {
        return screen.name(id).find("Lecteur PCSC - ") != std::string::npos;
    });
    ASSERT_FALSE(about.empty()) << agentLog();
    screen.picture(about, pictures / "9-about.png");
    mark = watch.mark();
    screen.key(about, "Return");
    ASSERT_TRUE(watch.unmapped(mark, about));

    // "Quitter" in the PIN window's icon ends the agent in order, with status 0.
    const auto pinMenu = openMenu(pinIcon);
    ASSERT_FALSE(pinMenu.empty());
    const auto m = screen.geometry(pinMenu);
    screen.click(pinMenu, m.width / 2, m.height / 2);
    EXPECT_EQ(agent->wait(), 0) << agentLog();

    // The PIN never reaches the log: not as a number of its own (a process id in a folder's
    // name or a port may hold its digits).
    const auto text = agentLog();
    const std::string typed = "1234";
    for (auto at = text.find(typed); at != std::string::npos; at = text.find(typed, at + 1)) {
        const auto digit = [&](std::size_t i) {
            return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        };
        EXPECT_TRUE((at > 0 && digit(at - 1)) || digit(at + typed.size()))
            << text.substr(at > 40 ? at - 40 : 0, 80 + typed.size());
    }

    // The start on a display: the link with its first attempt, the icon, then the remaining
    // components in their order.
    std::size_t previous = 0;
    for (const std::string line : {"mvrAgentWsClient : ", "addTrayIcon()",
                                   "CertificateFetcher with HttpCommons5", "splash screen hide"}) {
        const auto at = text.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << text;
        EXPECT_GT(at, previous) << line << " comes too early\n" << text;
        previous = at;
    }
}

// A card window takes input whatever shell box is open: the backend waits on the window, not on
// the box. Over the box, the PIN window has the keyboard and the pointer: the PIN typed, then
// "Valider" (a click, or Enter), gives the backend the card; the box behind is left as it was and
// answers afterwards (the proxy form still saves).
TEST_F(DesktopEndToEnd, aCardWindowTakesInputWhicheverShellBoxIsOpen) {
    sim_.scenario({{"readers", json::array{json::object{{"name", "Lecteur"}}}},
                   {"informations", "informations.xml"}});
    const struct {
        const char* box;
        int entry;  // in the agent's menu, from the top, separators skipped
        std::function<bool(const std::string&)> isBox;
        const char* valider;  // "click", or the key
        const char* picture;
    } cases[] = {
        {"proxy form", 4, titled("Configuration"), "click", "18-pin-window-over-proxy-form"},
        {"diagnosis", 3, titled("Diagnostique"), "Return", "19-pin-window-over-diagnosis"},
        {"About box", 1,
         [this](const std::string& id) {
             return screen_.name(id).find("Lecteur PCSC - ") != std::string::npos;
         },
         "click", "20-pin-window-over-about-box"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.box);
        // An agent of its own: the PIN is asked at its first CPS read.
        peers::TestBackend backend;
        // An installation folder by its marker, where the proxy form saves.
        testing_support::TempDir home;
        home.write("mivora-agent", "");
        const std::string log = (pictures_ / "agent-boxes.log").string();
        auto agent = startAgent(backend, home.path(), log,
                                {"-Dmivora.agent.diagnosis.portalUrl=https://127.0.0.1:9/"});
        auto agentLog = [&] { return output("cat '" + log + "'"); };
        ASSERT_TRUE(announced(backend)) << agentLog();
        const auto icons = screen_.dockedIcons("mivora-agent", 1);
        ASSERT_EQ(icons.size(), 1U) << agentLog();

        // The box, opened from the menu with the keyboard, has the keyboard.
        const auto menu = openMenu(icons.front());
        ASSERT_FALSE(menu.empty()) << agentLog();
        auto mark = watch_.mark();
        std::string keys;
        for (int i = 0; i < c.entry; ++i) keys += "Down ";
        screen_.keys(keys + "Return");
        const auto box = watch_.mapped(mark, c.isBox);
        ASSERT_FALSE(box.empty()) << agentLog();
        (void)screen_.run("xdotool windowfocus --sync " + box);
        screen_.pictureOfAll(pictures_ / (std::string(c.picture) + "-1-before.png"));

        mark = watch_.mark();
        auto read = ask(backend, "cps", R"({"command":"CPS_READ","selectActivity":false})", 1);
        const auto pin = watch_.mapped(mark, titled("CPS"));
        ASSERT_FALSE(pin.empty()) << agentLog();
        // It takes the keyboard from the box, as it asks to when shown.
        EXPECT_TRUE(testing_support::eventually(
            [&] { return screen_.run("xdotool getwindowfocus") == pin + "\n"; }, 10s));
        screen_.keys("1 2 3 4");
        screen_.pictureOfAll(pictures_ / (std::string(c.picture) + "-2-over.png"));
        mark = watch_.mark();
        if (std::string(c.valider) == "click")
            screen_.click(pin, pinOkX, pinOkY);
        else
            screen_.keys(c.valider);
        const auto card = read();
        ASSERT_TRUE(card.contains("cpsCardInfo")) << json::serialize(card) << agentLog();
        EXPECT_FALSE(card.at("cpsCardInfo").is_null()) << json::serialize(card);
        ASSERT_TRUE(watch_.unmapped(mark, pin));
        // The box is still there, untouched by the keys the PIN window took.
        EXPECT_FALSE(watch_.unmapped(mark, box, 1s)) << "the box closed";
        screen_.pictureOfAll(pictures_ / (std::string(c.picture) + "-3-after.png"));

        // The box answers now.
        mark = watch_.mark();
        if (std::string(c.box) == "proxy form") {
            screen_.type(box, "proxy.cabinet.local");
            screen_.keys("Tab");
            screen_.type(box, "3128");
            screen_.keys("Tab Return");  // on OK
        } else {
            screen_.key(box, "Return");
        }
        EXPECT_TRUE(watch_.unmapped(mark, box)) << agentLog();
        if (std::string(c.box) == "proxy form") {
            // Made empty first, then written.
            const auto options = home.path() / "Mivora-agent.vmoptions";
            std::string saved;
            EXPECT_TRUE(testing_support::eventually(
                [&] {
                    saved = output("cat '" + options.string() + "' 2>/dev/null");
                    return saved == "-Dhttp.proxyHost=proxy.cabinet.local\n-Dhttp.proxyPort=3128\n";
                },
                10s))
                << saved;
        }
    }
}

}  // namespace
