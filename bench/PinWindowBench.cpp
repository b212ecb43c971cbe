// The PIN window as a person meets it, on a virtual display with a notification area (Xvfb and
// trayer): from a CPS_READ sent by the backend to the PIN window on screen (mapped), the first
// time after a start (the window is built then) and again, beside a bare Qt dialog program's show
// (its dialog built at its first order), measured the same way. The two sides take turns at going
// first, round by round.
#include <fcntl.h>
#include <unistd.h>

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
using bench_display::environment;
using bench_display::line;
using bench_display::Millis;
using bench_display::pair;
using bench_display::Process;
using bench_display::waitQuiet;
using bench_display::WindowWatch;
using bench_support::median;
using bench_support::ratio;

constexpr const char* kSessionId = "5b1f0e2a-7c3d-4e8f-9a6b-1d2c3e4f5a6b";

std::string cpsRead() {
    const std::string json = R"({"command":"CPS_READ","selectActivity":false})";
    return "MESSAGE\ndestination:/topic/cps/" + std::string(kSessionId) +
           "\nsubscription:0\nmessage-id:m\ncontent-type:application/json\ncontent-length:" +
           std::to_string(json.size()) + "\n\n" + json + std::string(1, '\0');
}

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
    const std::string escape = "DISPLAY=" + display.name + " xdotool key Escape";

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
            *figure = Millis(*shown - asked).count();
            waitQuiet(pid);
        }
        return s;
    };

    bench_support::Server server;
    const std::vector<std::string> agentArgs = {
        AGENT_EXECUTABLE,
        "mivora.agent.singleInstance=false",
        "-DMIVORA_HOME=" + home.path().string(),
        "mivora.agent.backend.baseUrl=" + server.url(),
        std::string("mivora.agent.sessionId=") + kSessionId,
    };
    auto agentShows = [&]() -> std::optional<Shows> {
        Process agent(agentArgs, onDisplay);
        if (agent.pid <= 0 || !server.accept()) return std::nullopt;
        server.handshakeAsBackend();
        const auto shows = measure(
            agent.pid, "CPS", [&] { server.send(cpsRead()); },
            [&](std::size_t mark) {
                // Escape answers "Annuler" once the window has the keyboard; then the reply.
                bool gone = false;
                for (int tries = 0; tries < 20 && !gone; ++tries) {
                    if (std::system(escape.c_str()) != 0) return false;
                    gone = watch.await(mark, false, agent.pid, "CPS", std::chrono::seconds(1))
                               .has_value();
                }
                if (!gone) return false;
                while (!server.receive().starts_with("SEND\ndestination:/messages/cps/")) {
                }
                return true;
            });
        server.drop();
        return shows;
    };
    auto floorShows = [&]() -> std::optional<Shows> {
        int orders[2];
        if (pipe2(orders, O_CLOEXEC) != 0) return std::nullopt;
        std::optional<Shows> shows;
        {
            Process floor({DIALOG_FLOOR_EXECUTABLE}, onDisplay, orders[0]);
            auto order = [&](char c) { return ::write(orders[1], &c, 1) == 1; };
            if (floor.pid > 0)
                shows = measure(
                    floor.pid, "Floor", [&] { order('s'); },
                    [&](std::size_t mark) {
                        return order('h') && watch.await(mark, false, floor.pid, "Floor");
                    });
        }
        close(orders[0]);
        close(orders[1]);
        return shows;
    };

    std::vector<double> agentFirst, agentAgain, floorFirst, floorAgain;
    const std::size_t n = bench_display::rounds("PIN_BENCH_ROUNDS", 40);
    for (std::size_t r = 0; r < n; ++r) {
        std::optional<Shows> a, f;
        if (r % 2 == 0) {
            a = agentShows();
            f = floorShows();
        } else {
            f = floorShows();
            a = agentShows();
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
    }

    std::printf("== PIN window shown after CPS_READ (%zu rounds, medians)\n", n);
    line("first show after a start, agent / bare dialog",
         pair("%8.2f / %.2f ms", median(agentFirst), median(floorFirst)));
    line("PIN window first show vs bare dialog",
         ratio(median(agentFirst), median(floorFirst), 2.0));
    line("shown again, agent / bare dialog",
         pair("%8.2f / %.2f ms", median(agentAgain), median(floorAgain)));
    line("PIN window shown again vs bare dialog",
         ratio(median(agentAgain), median(floorAgain), 2.0));
    return 0;
}
