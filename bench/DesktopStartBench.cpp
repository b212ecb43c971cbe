// The start as a person at a workstation meets it, on a virtual display with a notification area
// (Xvfb and trayer): the agent with a display beside the same start headless (exec to the link
// ready, the third SUBSCRIBE), and beside a minimal Qt program with a tray icon (exec to the icon
// in the notification area, then the idle memory), in turn within each round.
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

using bench_display::Clock;
using bench_display::DisplayEvents;
using bench_display::environment;
using bench_display::have;
using bench_display::idleRss;
using bench_display::line;
using bench_display::Millis;
using bench_display::pair;
using bench_display::Process;
using bench_display::VirtualDisplay;
using bench_support::median;
using bench_support::ratio;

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

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (const char* tool : {"Xvfb", "trayer"})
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
    IconWatch watch(display.name);
    const auto onDisplay = environment({"DISPLAY=" + display.name});
    const auto headless = environment({});
    const auto trayHost = watch.startTrayHost(onDisplay);
    if (!trayHost) {
        std::printf("the notification area does not come up\n");
        return 1;
    }

    bench_support::Server server;
    const std::vector<std::string> agentArgs = {
        AGENT_EXECUTABLE, "mivora.agent.singleInstance=false",
        "-DMIVORA_HOME=" + home.path().string(), "mivora.agent.backend.baseUrl=" + server.url()};
    // Exec to the link ready; with a display, also exec to the icon and the idle memory.
    struct Start {
        double ready = 0, icon = 0;
        long rss = 0;
    };
    auto startAgent = [&](bool withDisplay) -> std::optional<Start> {
        Process agent(agentArgs, withDisplay ? onDisplay : headless);
        if (agent.pid <= 0 || !server.accept()) return std::nullopt;
        server.handshakeAsBackend();
        Start s;
        s.ready = Millis(Clock::now() - agent.started).count();
        if (withDisplay) {
            const auto icon = watch.shown(agent.pid, std::chrono::seconds(20));
            if (!icon) return std::nullopt;
            s.icon = Millis(*icon - agent.started).count();
        }
        s.rss = idleRss(agent.pid);
        server.drop();
        return s;
    };
    auto startFloor = [&]() -> std::optional<Start> {
        Process floor({TRAY_FLOOR_EXECUTABLE}, onDisplay);
        const auto icon = watch.shown(floor.pid, std::chrono::seconds(20));
        if (floor.pid <= 0 || !icon) return std::nullopt;
        Start s;
        s.icon = Millis(*icon - floor.started).count();
        s.rss = idleRss(floor.pid);
        return s;
    };

    std::vector<double> readyHeadless, readyDisplay, iconAgent, iconFloor;
    std::vector<double> rssHeadless, rssDisplay, rssFloor;
    const std::size_t n = bench_display::rounds("DESKTOP_BENCH_ROUNDS", 15);
    for (std::size_t r = 0; r < n; ++r) {
        const auto a = startAgent(false);
        const auto b = startAgent(true);
        const auto f = startFloor();
        if (!a || !b || !f) {
            std::printf("a start did not complete (headless: %s, with a display: %s, floor: %s)\n",
                        a ? "ok" : "failed", b ? "ok" : "failed", f ? "ok" : "failed");
            return 1;
        }
        readyHeadless.push_back(a->ready);
        rssHeadless.push_back(static_cast<double>(a->rss));
        readyDisplay.push_back(b->ready);
        iconAgent.push_back(b->icon);
        rssDisplay.push_back(static_cast<double>(b->rss));
        iconFloor.push_back(f->icon);
        rssFloor.push_back(static_cast<double>(f->rss));
    }

    std::printf("== start with a display (%zu rounds, medians)\n", n);
    line("start to link ready, headless / with a display",
         pair("%8.2f / %.2f ms", median(readyHeadless), median(readyDisplay)));
    line("link ready with a display vs headless",
         ratio(median(readyDisplay), median(readyHeadless), 1.3));
    line("start to tray icon shown, agent / floor program",
         pair("%8.2f / %.2f ms", median(iconAgent), median(iconFloor)));
    line("agent tray icon vs floor program", ratio(median(iconAgent), median(iconFloor), 1.5));
    line("idle RSS with a display, agent / floor program",
         pair("%8.0f / %.0f kB", median(rssDisplay), median(rssFloor)));
    // What the desktop adds to the agent, beside the whole floor program: the rest of the agent's
    // memory is its headless part, which the floor program does not have.
    line("idle RSS headless agent / the desktop's part",
         pair("%8.0f / %.0f kB", median(rssHeadless), median(rssDisplay) - median(rssHeadless)));
    line("agent idle memory with a display vs floor program",
         ratio(median(rssDisplay), median(rssFloor), 1.3));
    return 0;
}
