// The PIN window as a person meets it, on a virtual display with a notification area (Xvfb and
// trayer): from a CPS_READ sent by the backend to the PIN window on screen (mapped), the first
// time after a start (the window is built then) and again, beside a bare Qt dialog program's show
// (its dialog built at its first order), measured the same way. The two sides take turns at going
// first, round by round, and the rounds go on until each verdict's bounds lie on one side of its
// target.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "DisplayBench.hpp"
#include "agent/TestSupport.hpp"

namespace {

using bench_display::Clock;
using bench_display::compared;
using bench_display::environment;
using bench_display::Millis;
using bench_display::Process;
using bench_display::waitQuiet;
using bench_display::WindowWatch;
using bench_support::median;

constexpr const char* kSessionId = "5b1f0e2a-7c3d-4e8f-9a6b-1d2c3e4f5a6b";

/// The time to show, the first time and again.
struct Shows {
    double first = 0, again = 0;
};

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (const char* tool : {"Xvfb", "trayer", "xdotool"})
        if (!bench_display::have(tool)) {
            std::printf("%s is missing (scripts/setup installs it): no PIN window figures\n", tool);
            return 0;
        }
    const bench_support::FixtureToken token;  // before the agents start: they inherit it
    testing_support::TempDir home;
    bench_display::installAgent(home);

    bench_display::VirtualDisplay display;
    if (display.name.empty()) {
        std::printf("the virtual display does not start\n");
        return 1;
    }
    WindowWatch watch(display.name);
    if (!watch.connected()) {
        std::printf("the virtual display cannot be watched\n");
        return 1;
    }
    const auto onDisplay = environment({"DISPLAY=" + display.name});
    // A session as a person has it: the agent shows its icon in a notification area.
    const auto trayHost = watch.startTrayHost(onDisplay);
    if (!trayHost) {
        std::printf("the notification area does not come up\n");
        return 1;
    }

    // Shows the window for each figure and waits until it is gone again; `show` returns when it
    // asked, `hide` answers the window.
    auto measure = [&](pid_t pid, const char* title, const std::function<void()>& show,
                       const std::function<bool(std::size_t)>& hide) -> std::optional<Shows> {
        waitQuiet(pid);
        Shows s;
        for (double* figure : {&s.first, &s.again}) {
            const auto mark = watch.mark();
            const auto asked = Clock::now();
            show();
            const auto shown = watch.await(mark, true, pid, title);
            if (!shown || !hide(mark)) return std::nullopt;
            *figure = Millis(shown->at - asked).count();
            waitQuiet(pid);
        }
        return s;
    };

    bench_support::Server server;
    const auto agentArgs = bench_display::agentArguments(home, server.url(), kSessionId);
    auto agentShows = [&]() -> std::optional<Shows> {
        Process agent(agentArgs, onDisplay);
        if (agent.pid <= 0 || !server.accept()) return std::nullopt;
        server.handshakeAsBackend();
        const auto shows = measure(
            agent.pid, "CPS",
            [&] {
                server.send(bench_display::backendCommand(
                    "cps", kSessionId, R"({"command":"CPS_READ","selectActivity":false})"));
            },
            [&](std::size_t mark) {
                // "Annuler", then the reply.
                if (!watch.escape(display.name, mark, agent.pid, "CPS")) return false;
                while (!server.receive().starts_with("SEND\ndestination:/messages/cps/")) {
                }
                return true;
            });
        server.drop();
        return shows;
    };
    auto floorShows = [&]() -> std::optional<Shows> {
        bench_display::OrderedProcess floor({DIALOG_FLOOR_EXECUTABLE}, onDisplay);
        if (floor.pid() <= 0) return std::nullopt;
        return measure(
            floor.pid(), "Floor", [&] { floor.order('s'); },
            [&](std::size_t mark) {
                return floor.order('h') && watch.await(mark, false, floor.pid(), "Floor");
            });
    };

    std::vector<double> agentFirst, agentAgain, floorFirst, floorAgain, firstRatios, againRatios;
    constexpr double kTarget = 2.0;
    const bench_support::Rounds plan("PIN_BENCH_ROUNDS", 30, 90);
    std::size_t n = 0;
    for (; plan.more(n, {{&firstRatios, kTarget}, {&againRatios, kTarget}}); ++n) {
        std::optional<Shows> a, f;
        for (const auto side : bench_support::order(n, 2)) {
            if (side == 0) a = agentShows();
            if (side == 1) f = floorShows();
        }
        if (!a || !f) {
            std::printf("a round did not complete (agent: %s, bare dialog: %s)\n",
                        a ? "ok" : "failed", f ? "ok" : "failed");
            return 1;
        }
        agentFirst.push_back(a->first);
        agentAgain.push_back(a->again);
        floorFirst.push_back(f->first);
        floorAgain.push_back(f->again);
        firstRatios.push_back(a->first / f->first);
        againRatios.push_back(a->again / f->again);
    }

    std::printf(
        "== PIN window shown after CPS_READ (%zu rounds, medians; verdicts on each round's "
        "ratio)\n",
        n);
    compared("first show after a start, agent / bare dialog", "%8.2f / %.2f ms", agentFirst,
             floorFirst, "PIN window first show vs bare dialog", firstRatios, kTarget);
    compared("shown again, agent / bare dialog", "%8.2f / %.2f ms", agentAgain, floorAgain,
             "PIN window shown again vs bare dialog", againRatios, kTarget);
    return 0;
}
