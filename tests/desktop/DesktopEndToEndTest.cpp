// The agent with its default window providers on a virtual X display: a person's keys and clicks
// (xdotool) answer the real windows; a picture of each window is written under the build folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/TestSupport.hpp"
#include "cps/TestToken.hpp"
#include "peers/TestBackend.hpp"
#include "vitale/ApiLecSimFixture.hpp"

extern char** environ;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr const char* kSessionId = "6d0c3c7e-1f7a-4a8e-9a57-2c4f3b1d9e10";

/// A child process, ended at the end of the test when still running.
class Child {
  public:
    Child(const std::vector<std::string>& args, const fs::path& cwd, const std::string& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    /// The exit status once it ends; -1 when it does not end in time or is killed.
    int wait(std::chrono::seconds bound = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    [[nodiscard]] pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool ended_ = false;
};

/// What a command prints; empty on failure.
std::string output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        std::array<char, 4096> buf{};
        for (std::size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;)
            out.append(buf.data(), n);
        pclose(p);
    }
    return out;
}

bool have(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

/// A virtual X display of its own: Xvfb tells its number once it accepts clients.
class VirtualDisplay {
  public:
    VirtualDisplay() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        const std::vector<std::string> args{"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                            "-screen",   "0",          "1024x768x24",
                                            "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ), 0);
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        name_ = ":" + number;
    }
    ~VirtualDisplay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] bool ready() const { return name_.size() > 1; }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

/// Finds, photographs and answers the windows of the agent on the display.
class Screen {
  public:
    explicit Screen(std::string display) : display_(std::move(display)) {}

    std::string run(const std::string& command) const {
        return output("DISPLAY=" + display_ + " " + command + " 2>/dev/null");
    }

    /// The visible window of that title (waits for it); empty when it does not come.
    std::string window(const std::string& title) const {
        auto id = run("xdotool search --sync --onlyvisible --name '^" + title + "$' | head -1");
        while (!id.empty() && (id.back() == '\n')) id.pop_back();
        return id;
    }

    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Geometry geometry(const std::string& id) const {
        Geometry g;
        auto text = run("xdotool getwindowgeometry --shell " + id);
        auto value = [&](const std::string& key) {
            auto at = text.find(key + "=");
            return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + key.size() + 1);
        };
        g.x = value("X");
        g.y = value("Y");
        g.width = value("WIDTH");
        g.height = value("HEIGHT");
        return g;
    }

    /// Writes the window's picture; waits a moment first so that its last change is drawn.
    void picture(const std::string& id, const fs::path& file) const {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const auto g = geometry(id);
        run("import -window root -crop " + std::to_string(g.width) + "x" +
            std::to_string(g.height) + "+" + std::to_string(g.x) + "+" + std::to_string(g.y) +
            " +repage '" + file.string() + "'");
    }

    /// Clicks at a point of the window.
    void click(const std::string& id, int x, int y, int button = 1) const {
        const auto g = geometry(id);
        run("xdotool mousemove --sync " + std::to_string(g.x + x) + " " + std::to_string(g.y + y) +
            " click " + std::to_string(button));
    }

    void type(const std::string& id, const std::string& keys) const {
        run("xdotool windowfocus --sync " + id + " type --delay 30 '" + keys + "'");
    }
    void key(const std::string& id, const std::string& key) const {
        run("xdotool windowfocus --sync " + id + " key " + key);
    }

  private:
    std::string display_;
};

// Button centres in the windows (the PIN window, and the two windows of the Vitale side).
constexpr int pinOkX = 435, pinOkY = 299;
constexpr int cardOkX = 462, cardOkY = 312, cardCancelX = 376;

TEST(DesktopEndToEnd, aPersonAnswersTheRealWindowsOfTheDefaultProviders) {
    for (const char* tool : {"Xvfb", "xdotool", "xprop", "import", "trayer"})
        if (!have(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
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

    VirtualDisplay display;
    ASSERT_TRUE(display.ready());
    peers::TestBackend backend;
    testing_support::TempDir home, cwd;
    setenv("DISPLAY", display.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    const std::string log = (pictures / "agent.log").string();
    fs::remove(log);
    // A notification area, for the PIN window's own icon.
    Child tray({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width",
                "64", "--height", "24", "--transparent", "false"},
               cwd.path(), "/dev/null");
    Screen screen(display.name());
    const auto area = screen.run("xdotool search --sync --class trayer | head -1");
    ASSERT_FALSE(area.empty());
    Child agent(
        {AGENT_EXECUTABLE, "mivora.agent.singleInstance=false",
         "-DMIVORA_HOME=" + home.path().string(), "-Dmivora.agent.backend.baseUrl=" + backend.url(),
         "-Dmivora.agent.sessionId=" + std::string(kSessionId), "-Dserver.port=0",
         "-Dmivora.cps.module.path=" + token.modulePath,
         "-Dmivora.vitale.libFilePath=" + vitale_test::simLibrary(),
         "-Dmivora.vitale.iniFilePath=" + sim.dir() + "/api_lec.ini",
         "-Dmivora.cps.pinProvider.systray=true"},
        cwd.path(), log);
    unsetenv("DISPLAY");
    ASSERT_TRUE(backend.waitFrame(
        [](const peers::PeerFrame& f) {
            return f.command == "SEND" && f.headers.at("destination") == "/messages/openSession";
        },
        std::chrono::seconds(60)))
        << output("cat '" + log + "'");

    auto ask = [&](const std::string& topic, const std::string& body, std::size_t nth) {
        backend.sendMessage("/topic/" + topic + "/" + kSessionId, body);
        return [&backend, topic, nth] {
            auto frame = backend.waitFrame(
                [&](const peers::PeerFrame& f) {
                    return f.command == "SEND" &&
                           f.headers.at("destination") == "/messages/" + topic + "/" + kSessionId;
                },
                std::chrono::seconds(60), nth);
            return frame ? json::parse(frame->body).as_object() : json::object{};
        };
    };

    // The CPS card: the login asks for the PIN, then the activity.
    auto cpsRead = ask("cps", R"({"command":"CPS_READ","selectActivity":true})", 1);
    auto pin = screen.window("CPS");
    ASSERT_FALSE(pin.empty()) << output("cat '" + log + "'");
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
    screen.click(pin, 514 - 27 - 396 / 2, 112 + 14);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    screen.run("import -window root '" + (pictures / "2-reader-choice-screen.png").string() + "'");
    screen.key(pin, "Escape");
    screen.click(pin, 514 - 27 - 79 / 2, 159 + 14);  // back to the PIN field
    screen.type(pin, "1234");
    screen.key(pin, "Return");
    // The same window comes back for the activity once the login is done.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto activity = screen.window("CPS");
    ASSERT_FALSE(activity.empty());
    screen.picture(activity, pictures / "3-activity-choice.png");
    screen.click(activity, pinOkX, pinOkY);
    auto card = cpsRead();
    EXPECT_FALSE(card.contains("error") && !card.at("error").is_null()) << json::serialize(card);
    ASSERT_TRUE(card.contains("cpsCardInfo")) << json::serialize(card);
    EXPECT_FALSE(card.at("cpsCardInfo").is_null());

    // The patient card: a wait for the card, then the choice of a beneficiary.
    auto vitaleRead =
        ask("vitale", R"({"command":"VITALE_READ_WITHOUT_CPS","selectBeneficiaire":true})", 1);
    auto wait = screen.window("Vitale");
    ASSERT_FALSE(wait.empty());
    screen.picture(wait, pictures / "4-vitale-card-wait.png");
    screen.click(wait, cardOkX, cardOkY);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto choice = screen.window("Vitale");
    ASSERT_FALSE(choice.empty());
    screen.picture(choice, pictures / "5-beneficiary-choice.png");
    screen.click(choice, cardOkX, cardOkY);
    auto read = vitaleRead();
    EXPECT_TRUE(read.contains("vitaleInfo")) << json::serialize(read);

    // The CPS card asked for by the Vitale side, refused.
    auto withCps = ask("vitale", R"({"command":"VITALE_READ","selectBeneficiaire":false})", 2);
    auto cpsWait = screen.window("CPS");
    ASSERT_FALSE(cpsWait.empty());
    screen.picture(cpsWait, pictures / "6-cps-card-wait.png");
    screen.click(cpsWait, cardCancelX, cardOkY);
    auto refused = withCps();
    EXPECT_FALSE(refused.empty());

    // "Quitter" in the PIN window's icon ends the agent in order, with status 0.
    // The area sits at the bottom right (64 x 24); the icon at its right end.
    screen.run("xdotool mousemove --sync 1012 756 click 3");
    // The menu: the agent's one visible window wider than an icon.
    std::string menu;
    for (int tries = 0; tries < 100 && menu.empty(); ++tries) {
        std::istringstream ids(screen.run("xdotool search --onlyvisible --class mivora-agent"));
        for (std::string id; std::getline(ids, id);)
            if (screen.geometry(id).width > 40) menu = id;
        if (menu.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(menu.empty()) << screen.run("xdotool search --class trayer") << "/"
                               << screen.run("xdotool getmouselocation") << "/"
                               << screen.run("xdotool search --onlyvisible --class mivora-agent");
    screen.run("import -window root '" + (pictures / "7-tray-menu-screen.png").string() + "'");
    const auto m = screen.geometry(menu);
    // The last entry: "Quitter" of the PIN window's icon, or the stop entry of the agent's own
    // icon when that one is under the pointer; both end the agent with status 0.
    screen.click(menu, m.width / 2, m.height - 10);
    EXPECT_EQ(agent.wait(), 0);

    // The PIN never reaches the log.
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("1234"), std::string::npos);
}

}  // namespace
