// The notification-area menu, the About text and the status dot, without a toolkit.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "agent/TestSupport.hpp"
#include "agent/system/MivoraSystrayManager.hpp"
#include "agent/update/I4jConfiguration.hpp"
#include "common/EventWaiter.hpp"
#include "common/LogCapture.hpp"
#include "desktop/HeadlessDesktop.hpp"
#include "link/AgentFixture.hpp"
#include "support/Files.hpp"
#include "support/SystemProperties.hpp"

namespace {

using namespace std::chrono_literals;
using mivora::agent::system::MivoraSystrayManager;
using Action = MivoraSystrayManager::Action;
using testing_support::eventually;

// Drives the tray manager against desktops that draw nothing and compares what it would have
// shown: menu, About text, status dot, boxes and log lines. The doubles hold one side still: a
// scheduler keeps reconnection attempts until they are released, an update kit blocks its answer
// until a gate opens, and a desktop stores the icon and boxes so that a test can act as the person
// who clicks. Doubles are declared before the manager that uses them, so they are destroyed after
// it. The version built here, 1.0.9, comes back in the titles and texts compared letter by letter.
mivora::agent::BuildInfo build() { return {"g", "a", "n", "t", "1.0.9"}; }

TEST(TrayMenu, hasFiveEntriesWithTheirSeparatorsAndFonts) {
    const auto menu = MivoraSystrayManager::createPopupMenu();
    // The menu is flattened to one string an item, so a single comparison covers order,
    // separators, labels and fonts. An item with a font gives "À propos | SansSerif 12", one
    // without gives "Diagnostique | default".
    std::vector<std::string> lines;
    for (const auto& item : menu) {
        // A separator is reduced to its marker; whatever text or font it carries does not count.
        if (item.separator) {
            lines.push_back("---");
            continue;
        }
        lines.push_back(item.text + (item.font ? " | " + item.font->family + " " +
                                                     std::to_string(item.font->size)
                                               : " | default"));
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "À propos | SansSerif 12", "Vérifier les mise à jour | SansSerif 12", "---",
                  "Diagnostique | default", "---", "Configuration proxy http | default", "---",
                  "Arréter la Mivora | SansSerif 12"}));
    // Actions are compared apart from the labels: an entry with the right text but the wrong
    // action would pass the check above and fail here.
    std::vector<Action> actions;
    for (const auto& item : menu)
        if (!item.separator) actions.push_back(item.action);
    EXPECT_EQ(actions, (std::vector<Action>{Action::About, Action::CheckUpdate, Action::Diagnosis,
                                            Action::Proxy, Action::Stop}));
}

TEST(TrayMenu, theStatusDotIsAFilledCircleWithoutAntiAliasing) {
    const auto dot = MivoraSystrayManager::createCircleIcon(MivoraSystrayManager::GREEN);
    ASSERT_EQ(dot.width, 12);
    ASSERT_EQ(dot.height, 12);
    // Pixels are stored row after row: (6, 0) is index 6, (0, 6) is index 72 and (11, 11) is index
    // 143, the last of the 144.
    auto at = [&](int x, int y) { return dot.argb[static_cast<std::size_t>(y * 12 + x)]; };
    EXPECT_EQ(at(0, 0), 0u);  // corners transparent
    EXPECT_EQ(at(11, 11), 0u);
    // The top byte is the alpha: 0xFF00FF00 is opaque green, while 0 is fully transparent.
    EXPECT_EQ(at(6, 6), 0xFF00FF00u);
    EXPECT_EQ(at(0, 6), 0xFF00FF00u);  // the circle touches the square's sides
    EXPECT_EQ(at(6, 0), 0xFF00FF00u);
    for (auto p : dot.argb) EXPECT_TRUE(p == 0 || p == 0xFF00FF00u);  // no partial pixel
    // Column 0 is compared with 11, column 5 with 6, and so on. The width is even, so the circle
    // has no middle column and an off-centre drawing by one pixel would show here.
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) EXPECT_EQ(at(x, y), at(11 - x, y));
    // Index 6 * 12 + 6 is 78, the pixel checked in green above; the colour argument alone changes
    // it.
    EXPECT_EQ(MivoraSystrayManager::createCircleIcon(MivoraSystrayManager::RED).argb[6 * 12 + 6],
              0xFFFF0000u);
}

TEST(TrayMenu, withoutLinkTheAboutTextShowsTheConfiguredSessionAndPortZero) {
    mivora::desktop::HeadlessDesktop desktop;
    // The session id is the four-letter text "null", not a missing value, and no link client is
    // given.
    MivoraSystrayManager manager(desktop, {.sessionId = "null", .infoProperties = build()});
    // The line break belongs to the title; the icon's tooltip and the box titles in later tests
    // carry it too.
    EXPECT_EQ(manager.title(), "Mivora® Lecteur PCSC - 1.0.9\n");
    MivoraSystrayManager::AboutMessage m;
    manager.setMessage(m);
    EXPECT_EQ(m.font, (MivoraSystrayManager::Font{"SansSerif", 14}));
    // With no client to ask, the server address stays empty, the session id is the configured one
    // and the status is disconnected. The port is 0 because no web server has reported one yet.
    EXPECT_EQ(m.plainText(),
              "\nMivora® lecteur PCSC - v 1.0.9\n\n   Serveur : \n\n   Port local (HTTP) : 0\n\n"
              "   Session Id : null\n\n   Status:  Déconnecté\n");
    // The port reaches the manager through this event, and a pane filled before it keeps the old
    // number: setMessage has to run again to show 9998.
    manager.onWebServerInitialized(9998);
    manager.setMessage(m);
    // The line break in the searched text ends the number, so 99980 would not match.
    EXPECT_NE(m.plainText().find("Port local (HTTP) : 9998\n"), std::string::npos);
    EXPECT_FALSE(manager.addTrayIcon());  // no notification area
}

// Reconnection attempts wait until the test lets them run.
class HeldScheduler {
  public:
    // The returned function keeps a pointer to this object, so the object must outlive whatever
    // was given the function. The test declares it before the client for that reason.
    mivora::agent::commands::TaskScheduler scheduler() {
        return [this](std::chrono::milliseconds d, std::function<void()> task) {
            // Work without a delay goes straight to the inner scheduler; a task with another delay
            // is kept, and its delay is dropped.
            if (d.count() == 0) {
                inner.schedule(0ms, std::move(task));
                return;
            }
            {
                // The lock ends with this block, before the notification, so the woken waiter can
                // take the mutex at once.
                std::lock_guard l(mutex);
                held.push_back(std::move(task));
            }
            heldOne.notify_all();
        };
    }
    /// Waits until a task is held: the link reports its loss before it schedules the attempt.
    bool waitHeld() {
        std::unique_lock l(mutex);
        // The condition is tested before sleeping, so a task held before this call is not missed.
        // After ten seconds with nothing held the result is false and the test fails instead of
        // hanging.
        return heldOne.wait_for(l, 10s, [&] { return !held.empty(); });
    }
    void release() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard l(mutex);
            // The list is emptied under the lock and its tasks are handed over outside it. A
            // released attempt that fails may ask for another one, which needs the same mutex;
            // that new task lands in the emptied list and waits for the next release.
            tasks.swap(held);
        }
        // The inner scheduler is called directly: released tasks run without their delay and are
        // not held again.
        for (auto& t : tasks) inner.schedule(0ms, std::move(t));
    }
    std::mutex mutex;
    std::condition_variable heldOne;
    std::vector<std::function<void()>> held;
    // Declared last, so it is destroyed first, while the mutex and the list that its tasks may
    // reach through scheduler() still exist.
    mivora::support::Scheduler inner{"test-held"};
};

TEST(TrayMenu, theAboutTextFollowsTheLinkThroughALossAndAReconnection) {
    peers::TestBackend backend;
    linktest::CallLog calls;
    linktest::CpsDouble cps{calls};
    linktest::VitaleDouble vitale{calls};
    HeldScheduler clock;
    // The I/O thread is declared before the client that uses its context, so it is destroyed after
    // it.
    mivora::agent::link::IoThread io;
    linktest::AgentFixture::Configuration::Settings settings;
    settings.baseUrl = backend.url();
    settings.sessionId = linktest::kSessionId;
    // Both scheduler arguments are the held one, so no delayed task of the link runs until the
    // test releases it.
    auto client = linktest::AgentFixture::Configuration::mvrAgentWsClient(
        settings, [] {}, cps, vitale, clock.scheduler(), io.context(), {}, clock.scheduler());
    const linktest::StopsAtEnd stops(client);
    mivora::desktop::HeadlessDesktop desktop;
    // The configured session id is "null" here as well, but the checks below expect the client's
    // own id: a link that is present takes precedence over the configuration.
    MivoraSystrayManager manager(
        desktop, {.sessionId = "null", .infoProperties = build(), .mvrAgentStompClient = client});
    // The handler is asked afresh at each call. Its state changes outside this thread, so the test
    // polls it with eventually instead of reading it once.
    auto connected = [&] { return client->getSessionHandler()->isConnected(); };
    ASSERT_TRUE(eventually(connected));

    MivoraSystrayManager::AboutMessage m;
    manager.setMessage(m);
    EXPECT_TRUE(m.connected);
    EXPECT_NE(m.plainText().find("   Serveur : " + backend.url() + "/mvr-agent-backend\n"),
              std::string::npos);
    EXPECT_NE(m.plainText().find(std::string("   Session Id : ") + linktest::kSessionId + "\n"),
              std::string::npos);
    EXPECT_TRUE(m.plainText().ends_with("   Status:  Connecté\n"));
    // Piece 5 is the picture of the dot. This check also stops the test before the next line
    // dereferences an absent dot.
    ASSERT_TRUE(m.pieces.at(5).dot);
    EXPECT_EQ(m.pieces[5].dot->argb[6 * 12 + 6], 0xFF00FF00u);

    // The peer goes away without the client having asked for it, which is what leads to a delayed
    // reconnection attempt.
    backend.closeAbruptly();
    ASSERT_TRUE(eventually([&] { return !connected(); }));
    manager.setMessage(m);  // the same pane, filled again
    EXPECT_TRUE(m.plainText().ends_with(" Déconnecté\n"));
    EXPECT_EQ(m.pieces.at(5).dot->argb[6 * 12 + 6], 0xFFFF0000u);

    // Without this wait, release() could find an empty list: the attempt would be held afterwards
    // and the link would stay down until the test failed.
    ASSERT_TRUE(clock.waitHeld());
    clock.release();
    ASSERT_TRUE(eventually(connected));
    manager.setMessage(m);
    EXPECT_EQ(m.pieces.at(5).dot->argb[6 * 12 + 6], 0xFF00FF00u);
    client.reset();
}

// The update kit's descriptor request blocks until the test answers it.
class BlockingKit final : public mivora::agent::update::UpdateKit {
  public:
    void setRuntimeDir(const std::filesystem::path&) override {}
    std::filesystem::path getRuntimeDir() const override { return "/"; }
    void setUpdateSchedule(mivora::agent::update::UpdateSchedule) override {}
    // Any variable asked for gets this same address, so a check finds an update address and goes
    // on to request the descriptor.
    std::optional<std::string> getCompilerVariable(std::string_view) override {
        return "https://updates.example/";
    }
    mivora::agent::update::UpdateDescriptor getUpdateDescriptor(
        std::string_view, mivora::agent::update::ApplicationDisplayMode) override {
        // Counted before the wait: a test that reads 1 knows that a check has entered this call.
        requests++;
        // Once the gate is open this returns at once for later calls too, so a test may open it
        // before the first check or run a second check after it.
        released.wait();
        // No entries, so there is no newer version than 1.0.9 and the check answers false.
        return mivora::agent::update::UpdateDescriptor({}, "1.0.9");
    }
    void launchApplication(std::string_view, const std::vector<std::string>&, bool,
                           std::shared_ptr<mivora::agent::update::LaunchCallback>) override {}
    // Atomic because the check increments it while the test thread polls it.
    std::atomic<int> requests{0};
    std::promise<void> gate;
    // Must stay below the gate: members are initialised in declaration order, and the future comes
    // from that promise. A promise gives its future once, so it is shared here for repeated waits.
    std::shared_future<void> released = gate.get_future().share();
};

TEST(TrayMenu, aSecondUpdateCheckAskedWhileOneRunsStartsNothing) {
    BlockingKit kit;
    // The scheduling and exit callbacks do nothing, so checks start only when the test asks for
    // them.
    auto launcher = mivora::agent::update::I4jConfiguration::i4jLauncher(
        kit, "/tmp", [](auto, auto, auto) {}, [](int) {});
    mivora::desktop::HeadlessDesktop desktop;
    MivoraSystrayManager manager(desktop,
                                 {.infoProperties = build(), .i4jUpdater = launcher.get()});
    std::promise<bool> answer;
    // Two booleans are at play: the return value says that a check has begun, and the callback
    // later receives that check's result. Here they are true and then false.
    EXPECT_TRUE(manager.checkForUpdateAsync([&](bool started) { answer.set_value(started); }));
    // Pins the first check inside the kit, so it cannot have ended when the second one is asked
    // for.
    ASSERT_TRUE(eventually([&] { return kit.requests == 1; }));
    // The refused check must not call back either; its callback reports a failure if it runs.
    EXPECT_FALSE(manager.checkForUpdateAsync([](bool) { ADD_FAILURE(); }));
    kit.gate.set_value();
    EXPECT_FALSE(answer.get_future().get());  // "Version à jour."
    // Once done, a new check may start.
    ASSERT_TRUE(eventually([&] { return manager.checkForUpdateAsync([](bool) {}); }));
}

// A notification area and boxes that record what the shell asks of them.
class RecordingDesktop final : public mivora::desktop::Tray, public mivora::desktop::Boxes {
  public:
    bool available() const override { return area; }
    std::string absence() const override { return area ? "" : "the panel has not started"; }
    // The icon is kept even when the area is absent, as on a desktop whose panel starts later.
    std::optional<mivora::desktop::TrayIconId> addIcon(mivora::desktop::TrayIcon i) override {
        icon = std::move(i);
        // A fixed id, which the stop test expects to get back in removeIcon.
        return 7;
    }
    void removeIcon(mivora::desktop::TrayIconId id) override {
        removed = id;
        removedAt = std::chrono::steady_clock::now();
    }
    // The shell's icon and the PIN window's, which has no tooltip.
    void removeIcons(IconTaken taken) noexcept override {
        // Without an added icon, the empty tooltip below is the one reported.
        if (icon) taken(icon->tooltip);
        taken("");
    }
    void showMessage(const mivora::desktop::MessageBox& box) override {
        // An update check may show its box from another thread; messageCount() takes the same
        // lock, so a test can poll it meanwhile.
        std::lock_guard l(mutex);
        messages.push_back(box);
    }
    std::size_t messageCount() {
        std::lock_guard l(mutex);
        return messages.size();
    }
    void showRichMessage(const mivora::desktop::RichMessage& box) override { rich.push_back(box); }
    std::optional<mivora::desktop::ProxyFields> askProxy(
        const mivora::desktop::ProxyFields& current) override {
        // Keeps the values the form was opened with. The answer is empty by default, which stands
        // for Cancel; a test sets it to stand for OK.
        asked = current;
        return proxyAnswer;
    }

    /// The shell's parts of the desktop: these, on an event loop that runs each task at once.
    MivoraSystrayManager::DesktopParts parts() { return {loop, *this, *this}; }

    mivora::desktop::HeadlessEventLoop loop;
    std::mutex mutex;
    bool area = true;
    std::optional<mivora::desktop::TrayIcon> icon;
    std::optional<mivora::desktop::TrayIconId> removed;
    std::chrono::steady_clock::time_point removedAt{};
    std::vector<mivora::desktop::MessageBox> messages;
    std::vector<mivora::desktop::RichMessage> rich;
    std::optional<mivora::desktop::ProxyFields> asked, proxyAnswer;
};

TEST(TrayMenu, theIconCarriesTheTitleTheMenuAndThePicture) {
    RecordingDesktop desktop;
    MivoraSystrayManager manager(desktop.parts(), {.infoProperties = build()});
    ASSERT_TRUE(manager.addTrayIcon());
    ASSERT_TRUE(desktop.icon);
    EXPECT_EQ(desktop.icon->tooltip, "Mivora® Lecteur PCSC - 1.0.9\n");
    EXPECT_EQ(desktop.icon->picture, "images/48.png");
    // Five entries and three separators.
    ASSERT_EQ(desktop.icon->menu.size(), 8u);
    EXPECT_EQ(desktop.icon->menu[0].label, "À propos");
    EXPECT_EQ(desktop.icon->menu[0].font, (mivora::desktop::MenuFont{"SansSerif", 12}));
    EXPECT_TRUE(desktop.icon->menu[2].separator);
    EXPECT_FALSE(desktop.icon->menu[3].font);
    // The event loop runs tasks at once, so the box is already recorded when the action returns.
    desktop.icon->menu[0].action();  // À propos
    ASSERT_EQ(desktop.rich.size(), 1u);
    EXPECT_EQ(desktop.rich[0].title, "Mivora® Lecteur PCSC - 1.0.9\n");
    EXPECT_EQ(desktop.rich[0].fontFamily, "SansSerif");
    EXPECT_EQ(desktop.rich[0].fontSize, 14);
    EXPECT_EQ(desktop.rich[0].pieces.size(), 7u);
}

// Without a notification area one line says why; a display's desktop keeps the icon for an area
// that comes later, a headless one has none.
TEST(TrayMenu, withoutANotificationAreaOneLineSaysWhyTheIconIsNotAdded) {
    const std::string line = "info No notification-area icon: ";
    {
        // Each block has a capture and a desktop of its own, so a line logged in one cannot
        // satisfy the check of another.
        testing_support::LogCapture log;
        RecordingDesktop desktop;
        MivoraSystrayManager manager(desktop.parts(), {.infoProperties = build()});
        EXPECT_TRUE(manager.addTrayIcon());
        EXPECT_FALSE(log.contains(line)) << log.text();
    }
    {
        testing_support::LogCapture log;
        RecordingDesktop desktop;
        desktop.area = false;
        MivoraSystrayManager manager(desktop.parts(), {.infoProperties = build()});
        // The answer is still true: the desktop took the icon. Compare the headless case below,
        // which has nowhere to keep it and answers false.
        EXPECT_TRUE(manager.addTrayIcon());
        EXPECT_TRUE(desktop.icon);
        EXPECT_TRUE(log.contains("info addTrayIcon()\n" + line + "the panel has not started\n"))
            << log.text();
    }
    {
        testing_support::LogCapture log;
        mivora::desktop::HeadlessDesktop desktop;
        MivoraSystrayManager manager(desktop, {.infoProperties = build()});
        EXPECT_FALSE(manager.addTrayIcon());
        EXPECT_TRUE(log.contains(line + "the desktop is headless\n")) << log.text();
    }
}

TEST(TrayMenu, eachIconTakenOutAtTheEndIsLoggedWithItsTooltip) {
    testing_support::LogCapture log;
    RecordingDesktop desktop;
    MivoraSystrayManager manager(desktop.parts(), {.infoProperties = build()});
    ASSERT_TRUE(manager.addTrayIcon());
    manager.unregisterPreviousTrayIcons();
    // The blank line is the tooltip's own line break followed by the log's. The second icon
    // reports an empty tooltip, which is logged as "null".
    EXPECT_TRUE(
        log.contains("info unregisterPreviousTrayIcons()\n"
                     "info SystrayManager DONE Mivora® Lecteur PCSC - 1.0.9\n\n"
                     "info SystrayManager DONE null\n"))
        << log.text();
}

TEST(TrayMenuDeathTest, anOrderlyExitAfterTheIconIsAddedLogsItAndTakesTheIconsOut) {
    // The child process starts the test program again instead of continuing from a bare fork,
    // which matters when threads may already exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against the child's standard error, where the captured log arrives
    // only through the exit hook. The two lines must follow each other directly.
    EXPECT_EXIT(
        {
            testing_support::LogCapture log;
            RecordingDesktop desktop;
            MivoraSystrayManager manager(desktop.parts(), {.infoProperties = build()});
            manager.addTrayIcon();
            // The hook runs after the exit tasks: it shows what they logged.
            mivora::support::setExitHook([&] { std::fputs(log.text().c_str(), stderr); });
            mivora::support::exitProcess(0);
        },
        ::testing::ExitedWithCode(0), "info Shutdown detected\ninfo unregisterPreviousTrayIcons");
}

TEST(TrayMenu, theProxyEntrySavesOnOkAndNothingOnCancel) {
    RecordingDesktop desktop;
    testing_support::TempDir home;
    mivora::agent::system::HttpProxyManager proxies([p = home.path()] { return p; });
    // The properties belong to the whole process, so the test sets known values instead of relying
    // on what is there.
    auto& props = mivora::support::SystemProperties::instance();
    props.set("http.proxyHost", "old");
    props.set("http.proxyPort", "80");
    MivoraSystrayManager manager(desktop.parts(),
                                 {.infoProperties = build(), .httpProxyManager = &proxies});
    manager.onMenu(Action::Proxy);  // Cancel
    EXPECT_EQ(desktop.asked, (mivora::desktop::ProxyFields{"old", "80"}));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Mivora-agent.vmoptions"));
    // An accepted form with an empty host means no proxy: both properties are removed, whatever
    // the port field holds, and the saved file is empty.
    desktop.proxyAnswer = mivora::desktop::ProxyFields{"", "31 28"};
    manager.onMenu(Action::Proxy);
    EXPECT_EQ(props.get("http.proxyHost"), std::nullopt);
    EXPECT_EQ(props.get("http.proxyPort"), std::nullopt);
    EXPECT_EQ(mivora::support::readFile(home.path() / "Mivora-agent.vmoptions"), "");
}

// A proxy the person gave that cannot be kept for the next start: beside the log line, a box
// tells them why. A proxy that is saved shows nothing.
TEST(TrayMenu, aProxyThatCannotBeSavedIsShownWithTheReason) {
    RecordingDesktop desktop;
    testing_support::TempDir home;
    home.write("plain", "");
    auto folder = home.path() / "plain" / "install";  // under a file: it cannot be made
    // The folder is captured by reference, so the change made further down reaches the same
    // manager.
    mivora::agent::system::HttpProxyManager proxies([&folder] { return folder; });
    MivoraSystrayManager manager(desktop.parts(),
                                 {.infoProperties = build(), .httpProxyManager = &proxies});
    desktop.proxyAnswer = mivora::desktop::ProxyFields{"proxy.local", "3128"};
    testing_support::LogCapture log;
    manager.onMenu(Action::Proxy);
    ASSERT_EQ(desktop.messageCount(), 1U);
    const auto& box = desktop.messages[0];
    EXPECT_EQ(box.kind, mivora::desktop::BoxKind::error);
    EXPECT_EQ(box.title, "Mivora® Lecteur PCSC - 1.0.9\n");
    EXPECT_TRUE(box.text.starts_with("Le réglage du proxy n'a pas pu être enregistré :\n"))
        << box.text;
    // The system's reason for a path that runs through a plain file, shown to the person after the
    // fixed sentence.
    EXPECT_NE(box.text.find("Not a directory"), std::string::npos) << box.text;
    EXPECT_NE(log.text().find("error "), std::string::npos) << log.text();

    // Same manager and same answer, but a folder that can be made. The box count stays at 1
    // because a successful save shows nothing.
    folder = home.path() / "install";
    manager.onMenu(Action::Proxy);
    EXPECT_EQ(desktop.messageCount(), 1U);
    EXPECT_EQ(mivora::support::readFile(folder / "Mivora-agent.vmoptions"),
              "-Dhttp.proxyHost=proxy.local\n-Dhttp.proxyPort=3128\n");
    // Removed again so that tests run later in this process do not see this proxy.
    mivora::support::SystemProperties::instance().erase("http.proxyHost");
    mivora::support::SystemProperties::instance().erase("http.proxyPort");
}

TEST(TrayMenu, theStopEntryTakesTheIconOutThenShutsDownAfterTheWait) {
    RecordingDesktop desktop;
    std::chrono::steady_clock::time_point closedAt{};
    mivora::agent::system::ShutdownManager shutdown(
        [&] { closedAt = std::chrono::steady_clock::now(); });
    MivoraSystrayManager manager(desktop.parts(),
                                 {.infoProperties = build(), .shutdownManager = &shutdown});
    ASSERT_TRUE(manager.addTrayIcon());
    // closedAt is read right after this call, so the entry has to carry out the whole sequence,
    // wait included, before it returns.
    manager.onMenu(Action::Stop);
    EXPECT_EQ(desktop.removed, 7);
    // If the shutdown callback had not run, closedAt would still be the clock's epoch, the
    // difference would be negative and this check would fail.
    EXPECT_GE(closedAt - desktop.removedAt, 500ms);
}

TEST(TrayMenu, anUpdateCheckWithoutNewerVersionSaysUpToDate) {
    BlockingKit kit;
    // The gate is opened in advance, so the kit answers without blocking.
    kit.gate.set_value();
    auto launcher = mivora::agent::update::I4jConfiguration::i4jLauncher(
        kit, "/tmp", [](auto, auto, auto) {}, [](int) {});
    RecordingDesktop desktop;
    MivoraSystrayManager manager(desktop.parts(),
                                 {.infoProperties = build(), .i4jUpdater = launcher.get()});
    manager.onMenu(Action::CheckUpdate);
    // The check answers from elsewhere, so the box is awaited, not expected at once.
    ASSERT_TRUE(eventually([&] { return desktop.messageCount() == 1; }));
    EXPECT_EQ(desktop.messages[0].text, "Version à jour.");
    EXPECT_EQ(desktop.messages[0].title, "Mivora® Lecteur PCSC - 1.0.9\n");
    EXPECT_EQ(desktop.messages[0].picture, "images/48.png");
}

}  // namespace
