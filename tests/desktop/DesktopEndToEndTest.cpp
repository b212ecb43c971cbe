// The agent with its default window providers on a virtual X display: a person's keys and clicks
// (xdotool) answer the real windows; a picture of each window is written under the build folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "agent/TestSupport.hpp"
#include "cps/TestToken.hpp"
#include "desktop/XDisplay.hpp"
#include "peers/TestBackend.hpp"
#include "vitale/ApiLecSimFixture.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using xdisplay::Child;
using xdisplay::output;

namespace {

constexpr const char* kSessionId = "6d0c3c7e-1f7a-4a8e-9a57-2c4f3b1d9e10";
const std::string kPictures = MIVORA_PICTURES;

// Button centres in the windows (the PIN window, and the two windows of the Vitale side).
constexpr int pinOkX = 435, pinOkY = 299;
constexpr int cardOkX = 462, cardOkY = 312, cardCancelX = 376;

TEST(DesktopEndToEnd, aPersonAnswersTheRealWindowsOfTheDefaultProviders) {
    ASSERT_TRUE(xdisplay::tools({"Xvfb", "xdotool", "xprop", "import", "convert", "compare",
                                 "identify", "trayer", "xev", "stdbuf"}));
    const auto& token = cpstest::TestToken::get();  // sets SOFTHSM2_CONF for the agent
    const fs::path pictures = fs::path(MIVORA_BUILD_DIR) / "desktop-pictures";
    fs::create_directories(pictures);

    vitale_test::ApiLecSim sim;
    for (const char* file : {"api_lec.ini", "tablebin.hab", "tablebin.lec"})
        std::ofstream(sim.dir() + "/" + file) << "Mode=FLIP_FLOP\r\n";
    sim.scenario(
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

    xdisplay::VirtualDisplay display;
    ASSERT_TRUE(display.ready());
    xdisplay::MapWatch watch(display.name());
    xdisplay::Screen screen(display.name());
    peers::TestBackend backend;
    testing_support::TempDir home, cwd;
    setenv("DISPLAY", display.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    const std::string log = (pictures / "agent.log").string();
    fs::remove(log);
    // An X11 notification area for the agent's icon and the PIN window's own (no session bus:
    // no StatusNotifierItem host).
    Child tray({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width",
                "64", "--height", "24", "--transparent", "false"},
               cwd.path(), "/dev/null");
    ASSERT_FALSE(screen.trayArea().empty());
    Child agent(
        {AGENT_EXECUTABLE, "mivora.agent.singleInstance=false",
         "-DMIVORA_HOME=" + home.path().string(), "-Dmivora.agent.backend.baseUrl=" + backend.url(),
         "-Dmivora.agent.sessionId=" + std::string(kSessionId), "-Dserver.port=0",
         "-Dmivora.cps.module.path=" + token.modulePath,
         "-Dmivora.vitale.libFilePath=" + vitale_test::simLibrary(),
         "-Dmivora.vitale.iniFilePath=" + sim.dir() + "/api_lec.ini",
         "-Dmivora.cps.pinProvider.systray=true"},
        cwd.path(), log, {xdisplay::kNoSessionBus});
    unsetenv("DISPLAY");
    auto agentLog = [&] { return output("cat '" + log + "'"); };
    ASSERT_TRUE(backend.waitFrame(
        [](const peers::PeerFrame& f) {
            return f.command == "SEND" && f.headers.at("destination") == "/messages/openSession";
        },
        60s))
        << agentLog();

    auto ask = [&](const std::string& topic, const std::string& body, std::size_t nth) {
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
    };
    auto titled = [&](const std::string& title) {
        return [&screen, title](const std::string& id) { return screen.name(id) == title; };
    };
    // A list or a menu that opens: a new window of the agent that is no tooltip.
    auto popup = [&](const std::string& id) {
        const auto p = screen.run("xprop -id " + id + " _NET_WM_WINDOW_TYPE WM_CLASS");
        return p.find("\"mivora-agent\"") != std::string::npos &&
               p.find("_NET_WM_WINDOW_TYPE_TOOLTIP") == std::string::npos;
    };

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
    auto openMenu = [&](const std::string& icon) {
        const auto from = watch.mark();
        screen.clickMiddle(icon, 3);
        return watch.mapped(from, popup, 10s);
    };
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
    EXPECT_EQ(agent.wait(), 0) << agentLog();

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

}  // namespace
