// The agent's two icons (its own and the PIN window's) as today's desktops hold them: on a
// StatusNotifierItem host, which reads each icon's menu over dbusmenu and clicks its entries
// there, and on an X11 tray; with the notification area there at the start or coming later.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent/TestSupport.hpp"
#include "common/EventWaiter.hpp"
#include "cps/TestToken.hpp"
#include "desktop/SniHost.hpp"
#include "desktop/XDisplay.hpp"
#include "peers/TestBackend.hpp"
#include "vitale/ApiLecSimFixture.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::eventually;

namespace {

const std::string kPictures = MIVORA_PICTURES;
const std::string kTitle = "Mivora® Lecteur PCSC - " + std::string(MIVORA_VERSION) + "\n";
// The agent's menu as the host reads it, "-" for a separator.
const std::vector<std::string> kAgentMenu = {
    "À propos", "Vérifier les mise à jour", "-", "Diagnostique",
    "-",        "Configuration proxy http", "-", "Arréter la Mivora"};
const std::vector<std::string> kPinMenu = {"Quitter"};

std::string text(const std::string& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> labels(const json::object& item) {
    std::vector<std::string> out;
    if (!item.contains("entries")) return out;
    for (const auto& e : item.at("entries").as_array()) {
        const auto& entry = e.as_object();
        out.emplace_back(entry.at("type").as_string() == "separator"
                             ? "-"
                             : std::string(entry.at("label").as_string()));
    }
    return out;
}

std::int64_t entryId(const json::object& item, const std::string& label) {
    for (const auto& e : item.at("entries").as_array())
        if (e.as_object().at("label").as_string() == label)
            return e.as_object().at("id").as_int64();
    return -1;
}

class TrayHosts : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(
            xdisplay::tools({"Xvfb", "xdotool", "trayer", "convert", "compare", "identify"}));
        ASSERT_TRUE(snihost::hostTools());
        (void)cpstest::TestToken::get();  // sets SOFTHSM2_CONF for the agent
        fs::create_directories(pictures_);
        home_.write("mivora-agent");
        ASSERT_TRUE(display_.ready());
        for (const char* file : {"api_lec.ini", "tablebin.hab", "tablebin.lec"})
            std::ofstream(sim_.dir() + "/" + file) << "Mode=FLIP_FLOP\r\n";
        sim_.scenario({{"readers", json::array{json::object{{"name", "Lecteur"}}}},
                       {"informations", "informations.xml"}});
    }

    /// The agent with the PIN window's icon too, on the display, with that environment.
    std::unique_ptr<xdisplay::Child> startAgent(const std::string& environment) {
        fs::remove(log_);
        return std::make_unique<xdisplay::Child>(
            std::vector<std::string>{
                AGENT_EXECUTABLE, "mivora.agent.singleInstance=false",
                "-DMIVORA_HOME=" + home_.path().string(),
                "-Dmivora.agent.backend.baseUrl=" + backend_.url(), "-Dserver.port=0",
                "-Dmivora.cps.module.path=" + cpstest::TestToken::get().modulePath,
                "-Dmivora.vitale.libFilePath=" + vitale_test::simLibrary(),
                "-Dmivora.vitale.iniFilePath=" + sim_.dir() + "/api_lec.ini",
                "-Dmivora.cps.pinProvider.systray=true"},
            cwd_.path(), log_,
            std::vector<std::string>{"DISPLAY=" + display_.name(), "QT_QPA_PLATFORM=xcb",
                                     environment});
    }

    /// The agent's item and the PIN window's, read through the host; each told by its tooltip
    /// and by its picture.
    std::pair<json::object, json::object> itemsOf(snihost::Host& host,
                                                  const std::vector<std::string>& items) {
        json::object agent, pin;
        for (const auto& item : items) {
            const auto picture = pictures_ / "sni-icon.pam";
            auto read = host.ask({{"op", "item"}, {"item", item}, {"picture", picture.string()}});
            EXPECT_FALSE(read.contains("error")) << json::serialize(read);
            if (read.contains("error") || !read.contains("tooltip")) continue;
            const bool agents = read.at("tooltip").as_array().at(2).as_string() == kTitle;
            const double toAgents = xdisplay::iconDistance(picture, kPictures + "/48.png");
            const double toPins = xdisplay::iconDistance(picture, kPictures + "/16X16.png");
            fs::remove(picture);
            EXPECT_EQ(agents, toAgents < toPins)
                << json::serialize(read) << " pictures " << toAgents << " / " << toPins;
            (agents ? agent : pin) = read;
        }
        return {agent, pin};
    }

    bool logged(const std::string& part) {
        return eventually([&] { return text(log_).find(part) != std::string::npos; }, 60s);
    }

    const fs::path pictures_ = fs::path(MIVORA_BUILD_DIR) / "desktop-pictures";
    const std::string log_ = (pictures_ / "tray-hosts.log").string();
    xdisplay::VirtualDisplay display_;
    peers::TestBackend backend_;
    vitale_test::ApiLecSim sim_;
    testing_support::TempDir home_, cwd_;
};

// Each icon gives the host its own menu, with the entries and separators in order; an entry
// clicked through the host acts: "Arréter la Mivora" and the PIN window's "Quitter" both end the
// agent with status 0. The other icon, still there at the end, is taken out and told.
TEST_F(TrayHosts, aStatusNotifierItemHostReadsAndClicksEachIconsOwnMenu) {
    struct Case {
        bool agentsIcon;
        const char* entry;
        const char* ending;
    } cases[] = {
        {true, "Arréter la Mivora", "SystrayManager DONE null\n"},
        {false, "Quitter", "Shutdown detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        snihost::SessionBus bus;
        ASSERT_FALSE(bus.address().empty());
        snihost::Host host(bus);
        ASSERT_TRUE(host.ready());
        const auto from = host.mark();
        auto agent = startAgent(bus.variable());
        const auto items = host.registered(from, 2);
        ASSERT_EQ(items.size(), 2U) << text(log_);
        const auto [agentItem, pinItem] = itemsOf(host, items);
        ASSERT_FALSE(agentItem.empty());
        ASSERT_FALSE(pinItem.empty());
        EXPECT_NE(agentItem.at("item"), pinItem.at("item")) << "each icon is an item of its own";
        EXPECT_EQ(labels(agentItem), kAgentMenu) << json::serialize(agentItem);
        EXPECT_EQ(labels(pinItem), kPinMenu) << json::serialize(pinItem);
        EXPECT_EQ(text(log_).find("No notification-area icon"), std::string::npos) << text(log_);

        const auto& item = c.agentsIcon ? agentItem : pinItem;
        const auto id = entryId(item, c.entry);
        ASSERT_GE(id, 0) << json::serialize(item);
        const auto clicked = host.ask({{"op", "click"}, {"item", item.at("item")}, {"id", id}});
        EXPECT_FALSE(clicked.contains("error")) << json::serialize(clicked);
        EXPECT_EQ(agent->wait(), 0) << text(log_);
        EXPECT_NE(text(log_).find(c.ending), std::string::npos) << text(log_);
    }
}

// A notification area that comes after the agent has started (a panel slower than an agent
// started with the session) gets both icons when it comes; until then one line says why there
// is none.
TEST_F(TrayHosts, anAreaThatComesAfterTheStartGetsTheIcons) {
    for (const bool statusNotifier : {true, false}) {
        SCOPED_TRACE(statusNotifier ? "StatusNotifierItem host" : "X11 tray");
        snihost::SessionBus bus;
        auto agent = startAgent(statusNotifier ? bus.variable() : xdisplay::kNoSessionBus);
        ASSERT_TRUE(logged("No notification-area icon: the display has no notification area ("))
            << text(log_);
        if (statusNotifier) {
            snihost::Host host(bus);
            ASSERT_TRUE(host.ready());
            const auto items = host.registered(0, 2);
            ASSERT_EQ(items.size(), 2U) << text(log_);
            const auto [agentItem, pinItem] = itemsOf(host, items);
            EXPECT_EQ(labels(agentItem), kAgentMenu);
            EXPECT_EQ(labels(pinItem), kPinMenu);
        } else {
            xdisplay::Child tray(
                {"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                 "--width", "64", "--height", "24", "--transparent", "false"},
                cwd_.path(), "/dev/null", {"DISPLAY=" + display_.name()});
            xdisplay::Screen screen(display_.name());
            EXPECT_EQ(screen.dockedIcons("mivora-agent", 2).size(), 2U) << text(log_);
        }
    }
}

}  // namespace
