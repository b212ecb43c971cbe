// The start as a person at a workstation meets it, on a virtual display of the bench's own with
// a notification area (Xvfb and trayer): the agent with a display beside the same start headless
// (exec to the link ready, the third SUBSCRIBE), and beside a minimal Qt program with a tray icon
// (exec to the icon in the notification area, then the idle memory). The agent's idle memory is
// taken again after each of its card windows was shown and answered (the PIN window after a
// CPS_READ, the Vitale card window and the CPS card window while a VITALE_READ waits for the
// cards). Memory is what a process costs the machine, its private memory; its RSS, which counts
// the libraries it shares, is printed beside. The agent's memory is printed beside the floor's
// without a verdict (the floor holds no link, no TLS, no card libraries); it is judged on what a
// fault would show: growth while the card windows are used again and again. The three starts
// take turns at going first, round by round, and the rounds go on until each verdict's bounds lie
// on one side of its target.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "DisplayBench.hpp"
#include "agent/TestSupport.hpp"

namespace {

using bench_display::besideLimit;
using bench_display::Clock;
using bench_display::compared;
using bench_display::DisplayEvents;
using bench_display::environment;
using bench_display::have;
using bench_display::idleMemory;
using bench_display::line;
using bench_display::Millis;
using bench_display::pair;
using bench_display::Process;
using bench_display::VirtualDisplay;
using bench_display::WindowWatch;
using bench_support::median;

/// When icons come into the notification area: a window taken from the root into the tray host
/// (XEMBED) and mapped there, by the process it names.
class IconWatch final : public DisplayEvents {
  public:
    explicit IconWatch(const std::string& display) : DisplayEvents(display) { listen(); }
    ~IconWatch() override { stopReading(); }
    IconWatch(const IconWatch&) = delete;
    IconWatch& operator=(const IconWatch&) = delete;

    /// When the process's icon came into the area; nothing within the bound.
    std::optional<Clock::time_point> shown(pid_t pid, std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        std::optional<Clock::time_point> at;
        changed_.wait_for(lock, bound, [&] {
            for (const auto& [who, when] : shown_)
                if (who == pid) at = when;
            return at.has_value();
        });
        return at;
    }

  private:
    void record(pid_t pid) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        shown_.emplace_back(pid, now);
        changed_.notify_all();
    }

    void onEvent(const xcb_generic_event_t& event) override {
        const auto type = event.response_type & 0x7f;
        if (type == XCB_REPARENT_NOTIFY) {
            const auto& e = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
            if (e.event == root_ && e.parent != root_) {
                const auto window = e.window;
                const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
                xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
                const pid_t pid = pidOf(window);
                auto* attributes = xcb_get_window_attributes_reply(
                    c_, xcb_get_window_attributes(c_, window), nullptr);
                const bool mapped =
                    attributes != nullptr && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
                std::free(attributes);
                if (mapped)
                    record(pid);
                else
                    docked_.emplace_back(window, pid);
            }
        } else if (type == XCB_MAP_NOTIFY) {
            const auto& e = reinterpret_cast<const xcb_map_notify_event_t&>(event);
            auto it = std::find_if(docked_.begin(), docked_.end(),
                                   [&](const auto& d) { return d.first == e.window; });
            if (it != docked_.end()) {
                record(it->second);
                docked_.erase(it);
            }
        }
    }

    std::vector<std::pair<xcb_window_t, pid_t>> docked_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<pid_t, Clock::time_point>> shown_;
};

constexpr const char* kSessionId = "3c9e5d7a-41f2-4b8e-9d06-7a1b2c3d4e5f";

/// The commands that open the agent's card windows with the test cards: the PIN window (the
/// card asks for its PIN), the Vitale card window (no Vitale card inserted) and the CPS card
/// window (no CPS card for the Vitale side's check).
struct WindowCommand {
    std::string topic, json;
};
const std::vector<WindowCommand>& windowCommands() {
    static const std::vector<WindowCommand> commands = {
        {"cps", R"({"command":"CPS_READ","selectActivity":false})"},
        {"vitale", R"({"command":"VITALE_READ_WITHOUT_CPS","selectBeneficiaire":false})"},
        {"vitale", R"({"command":"VITALE_READ","selectBeneficiaire":false})"},
    };
    return commands;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (const char* tool : {"Xvfb", "trayer", "xdotool"})
        if (!have(tool)) {
            std::printf("%s is missing (scripts/setup installs it): no figures with a display\n",
                        tool);
            return 0;
        }
    const bench_support::FixtureToken token;  // before the agents start: they inherit it
    testing_support::TempDir home;
    bench_display::installAgent(home);

    VirtualDisplay display;
    if (display.name.empty()) {
        std::printf("the virtual display does not start\n");
        return 1;
    }
    IconWatch icons(display.name);
    WindowWatch windows(display.name);
    if (!icons.connected() || !windows.connected()) {
        std::printf("the virtual display cannot be watched\n");
        return 1;
    }
    const auto onDisplay = environment({"DISPLAY=" + display.name});
    const auto headless = environment({});
    const auto trayHost = icons.startTrayHost(onDisplay);
    if (!trayHost) {
        std::printf("the notification area does not come up\n");
        return 1;
    }

    bench_support::Server server;
    const auto agentArgs = bench_display::agentArguments(home, server.url(), kSessionId);
    // Shows a card window with the command, answers it, and waits for the command's answer.
    auto useWindow = [&](pid_t pid, const WindowCommand& command) {
        const auto mark = windows.mark();
        server.send(bench_display::backendCommand(command.topic, kSessionId, command.json));
        if (!windows.escape(display.name, mark, pid, "")) return false;
        const std::string reply = "SEND\ndestination:/messages/" + command.topic + "/";
        while (!server.receive().starts_with(reply)) {
        }
        return true;
    };
    // Exec to the link ready; with a display, also exec to the icon, and the idle memory before
    // and after the card windows were used.
    struct Start {
        double ready = 0, icon = 0;
        bench_display::Memory idle, afterWindows;
    };
    auto startAgent = [&](bool withDisplay) -> std::optional<Start> {
        Process agent(agentArgs, withDisplay ? onDisplay : headless);
        if (agent.pid <= 0 || !server.accept()) return std::nullopt;
        server.handshakeAsBackend();
        Start s;
        s.ready = Millis(Clock::now() - agent.started).count();
        if (withDisplay) {
            const auto icon = icons.shown(agent.pid, std::chrono::seconds(20));
            if (!icon) return std::nullopt;
            s.icon = Millis(*icon - agent.started).count();
        }
        s.idle = idleMemory(agent.pid);
        if (withDisplay) {
            for (const auto& command : windowCommands())
                if (!useWindow(agent.pid, command)) return std::nullopt;
            s.afterWindows = idleMemory(agent.pid);
        }
        server.drop();
        return s;
    };
    // Exec to the icon, the idle memory, and the idle memory after its dialog was shown and
    // closed.
    auto startFloor = [&]() -> std::optional<Start> {
        bench_display::OrderedProcess floor({TRAY_FLOOR_EXECUTABLE, "--orders"}, onDisplay);
        const auto icon = icons.shown(floor.pid(), std::chrono::seconds(20));
        if (floor.pid() <= 0 || !icon) return std::nullopt;
        Start s;
        s.icon = Millis(*icon - floor.started()).count();
        s.idle = idleMemory(floor.pid());
        const auto mark = windows.mark();
        if (!floor.order('s') || !windows.escape(display.name, mark, floor.pid(), "Floor"))
            return std::nullopt;
        s.afterWindows = idleMemory(floor.pid());
        return s;
    };

    std::vector<double> readyHeadless, readyDisplay, iconAgent, iconFloor;
    std::vector<double> rssHeadless, rssDisplay, rssWindows, rssFloor, rssFloorDialog;
    std::vector<double> privHeadless, privDisplay, privWindows, privFloor, privFloorDialog;
    std::vector<double> readyRatios, iconRatios, privRatios, privWindowsRatios;
    constexpr double kReadyTarget = 1.3, kIconTarget = 1.5;
    const bench_support::Rounds plan("DESKTOP_BENCH_ROUNDS", 15, 60);
    std::size_t n = 0;
    for (; plan.more(n, {{&readyRatios, kReadyTarget}, {&iconRatios, kIconTarget}}); ++n) {
        std::optional<Start> a, b, f;
        for (const auto side : bench_support::order(n, 3)) {
            if (side == 0) a = startAgent(false);
            if (side == 1) b = startAgent(true);
            if (side == 2) f = startFloor();
        }
        if (!a || !b || !f) {
            std::printf("a start did not complete (headless: %s, with a display: %s, floor: %s)\n",
                        a ? "ok" : "failed", b ? "ok" : "failed", f ? "ok" : "failed");
            return 1;
        }
        const auto kB = [](long value) { return static_cast<double>(value); };
        readyHeadless.push_back(a->ready);
        rssHeadless.push_back(kB(a->idle.rss));
        privHeadless.push_back(kB(a->idle.priv));
        readyDisplay.push_back(b->ready);
        iconAgent.push_back(b->icon);
        rssDisplay.push_back(kB(b->idle.rss));
        privDisplay.push_back(kB(b->idle.priv));
        rssWindows.push_back(kB(b->afterWindows.rss));
        privWindows.push_back(kB(b->afterWindows.priv));
        iconFloor.push_back(f->icon);
        rssFloor.push_back(kB(f->idle.rss));
        privFloor.push_back(kB(f->idle.priv));
        rssFloorDialog.push_back(kB(f->afterWindows.rss));
        privFloorDialog.push_back(kB(f->afterWindows.priv));
        readyRatios.push_back(b->ready / a->ready);
        iconRatios.push_back(b->icon / f->icon);
        privRatios.push_back(kB(b->idle.priv) / kB(f->idle.priv));
        privWindowsRatios.push_back(kB(b->afterWindows.priv) / kB(f->afterWindows.priv));
    }

    std::printf("== start with a display (%zu rounds, medians; verdicts on each round's ratio)\n",
                n);
    compared("start to link ready, with a display / headless", "%8.2f / %.2f ms", readyDisplay,
             readyHeadless, "link ready with a display vs headless", readyRatios, kReadyTarget);
    compared("start to tray icon shown, agent / floor program", "%8.2f / %.2f ms", iconAgent,
             iconFloor, "agent tray icon vs floor program", iconRatios, kIconTarget);
    besideLimit("idle private memory with a display, agent / floor", "%8.0f / %.0f kB", privDisplay,
                privFloor, "agent idle private memory with a display vs floor's", privRatios);
    line("idle RSS with a display, agent / floor program",
         pair("%8.0f / %.0f kB", median(rssDisplay), median(rssFloor)));
    // What the desktop adds to the agent, beside the whole floor program: the rest of the agent's
    // memory is its headless part, which the floor program does not have.
    line("idle private memory headless agent / desktop's part",
         pair("%8.0f / %.0f kB", median(privHeadless), median(privDisplay) - median(privHeadless)));
    line("idle RSS headless agent / the desktop's part",
         pair("%8.0f / %.0f kB", median(rssHeadless), median(rssDisplay) - median(rssHeadless)));
    line("idle private memory after the card windows / before",
         pair("%8.0f / %.0f kB", median(privWindows), median(privDisplay)));
    line("idle RSS after the card windows were used / before",
         pair("%8.0f / %.0f kB", median(rssWindows), median(rssDisplay)));
    line("idle private memory of the floor after its dialog / before",
         pair("%8.0f / %.0f kB", median(privFloorDialog), median(privFloor)));
    line("idle RSS of the floor program after its dialog / before",
         pair("%8.0f / %.0f kB", median(rssFloorDialog), median(rssFloor)));
    besideLimit("idle private memory after the windows, agent / floor", "%8.0f / %.0f kB",
                privWindows, privFloorDialog,
                "agent idle private memory after its card windows vs floor's", privWindowsRatios);
    line("idle RSS after the windows were used, agent / floor",
         pair("%8.0f / %.0f kB", median(rssWindows), median(rssFloorDialog)));

    // One agent's card windows used round after round: the first round builds the windows and
    // fills Qt's caches, which then stay; memory that grows after it is a leak.
    constexpr int kWindowRounds = 50;
    constexpr long kGrowthBound = 1024;  // kB
    Process agent(agentArgs, onDisplay);
    if (agent.pid <= 0 || !server.accept()) {
        std::printf("the agent did not start for the card windows' rounds\n");
        return 1;
    }
    server.handshakeAsBackend();
    bench_display::Memory first, last;
    for (int round = 0; round < kWindowRounds; ++round) {
        for (const auto& command : windowCommands())
            if (!useWindow(agent.pid, command)) {
                std::printf("a card window did not come or go in round %d of %d\n", round + 1,
                            kWindowRounds);
                return 1;
            }
        if (round == 0) first = idleMemory(agent.pid);
    }
    last = idleMemory(agent.pid);
    server.drop();
    std::printf("== the card windows used %d times over by one agent\n", kWindowRounds);
    line("idle private memory after the last round / after the first",
         pair("%8.0f / %.0f kB", static_cast<double>(last.priv), static_cast<double>(first.priv)));
    line("idle RSS after the last round / after the first",
         pair("%8.0f / %.0f kB", static_cast<double>(last.rss), static_cast<double>(first.rss)));
    char growth[64];
    std::snprintf(growth, sizeof growth, "%+8ld kB (target <= %ld kB) %s", last.priv - first.priv,
                  kGrowthBound, bench_support::verdict(last.priv - first.priv <= kGrowthBound));
    line("private memory growth after the first round", growth);
    return 0;
}
