// The start as a person at a workstation meets it, on a virtual display of the bench's own with
// a notification area (Xvfb and trayer): the agent with a display beside the same start headless
// (exec to the link ready, the third SUBSCRIBE), and beside a minimal Qt program with a tray icon
// (exec to the icon in the notification area, then the idle memory). The agent's idle memory is
// taken again after each of its card windows was shown and answered (the PIN window after a
// CPS_READ, the Vitale card window and the CPS card window while a VITALE_READ waits for the
// cards). The three starts take turns at going first, round by round, and the rounds go on until
// each verdict's bounds lie on one side of its target.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "agent/TestSupport.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using bench_support::median;
using bench_support::ratio;

bool have(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

/// The environment of this process without the display and the session bus, plus `extra`.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool dropped = false;
        for (const char* name :
             {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "DBUS_SESSION_BUS_ADDRESS="})
            dropped = dropped || entry.starts_with(name);
        if (!dropped) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

/// A process of the bench, its output thrown away, stopped (SIGTERM) and reaped at the end.
class Process {
  public:
    Process(const std::vector<std::string>& args, const std::vector<std::string>& env,
            int extraFd = -1) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (extraFd >= 0) posix_spawn_file_actions_adddup2(&actions, extraFd, 3);
        auto argv = pointers(args);
        auto envp = pointers(env);
        started = Clock::now();
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid = -1;
    Clock::time_point started;
};

long statusKiB(pid_t pid, const char* file, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

/// The resident memory once the process has used no CPU for 200 ms (at most 3 s on).
long idleRss(pid_t pid) {
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    long last = cpuTicks(pid);
    for (int quiet = 0; quiet < 4 && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long now = cpuTicks(pid);
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    return statusKiB(pid, "status", "VmRSS:");
}

/// What the bench waits for on the display, by process: icons coming into the notification area
/// (a window taken from the root into the tray host, XEMBED, and mapped there), and top-level
/// windows shown (mapped on the root) and hidden again.
class DisplayWatch {
  public:
    explicit DisplayWatch(const std::string& display) {
        int screenNumber = 0;
        c_ = xcb_connect(display.c_str(), &screenNumber);
        if (xcb_connection_has_error(c_) != 0) return;
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
        root_ = it.data->root;
        pidAtom_ = atom("_NET_WM_PID");
        trayAtom_ = atom("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c_);
        reader_ = std::thread([this] { read(); });
    }
    ~DisplayWatch() {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
        if (c_ != nullptr) xcb_disconnect(c_);
    }
    DisplayWatch(const DisplayWatch&) = delete;
    DisplayWatch& operator=(const DisplayWatch&) = delete;

    [[nodiscard]] bool connected() const { return reader_.joinable(); }

    /// Whether a tray host owns the notification area.
    [[nodiscard]] bool areaOwned() {
        std::lock_guard lock(xcbMutex_);
        auto* reply =
            xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, trayAtom_), nullptr);
        const bool owned = reply != nullptr && reply->owner != XCB_WINDOW_NONE;
        std::free(reply);
        return owned;
    }

    /// When the process's icon came into the area; nothing within the bound.
    std::optional<Clock::time_point> shown(pid_t pid, std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        std::optional<Clock::time_point> at;
        changed_.wait_for(lock, bound, [&] {
            for (const auto& [who, when] : icons_)
                if (who == pid) at = when;
            return at.has_value();
        });
        return at;
    }

    /// The number of window changes seen so far, to wait for the next one.
    [[nodiscard]] std::size_t mark() {
        std::lock_guard lock(mutex_);
        return windows_.size();
    }

    /// A top-level window of the process shown (or, `mapped` false, hidden) after `mark`.
    std::optional<xcb_window_t> window(std::size_t mark, pid_t pid, bool mapped,
                                       std::chrono::seconds bound = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        std::optional<xcb_window_t> found;
        changed_.wait_for(lock, bound, [&] {
            for (std::size_t i = mark; i < windows_.size() && !found; ++i)
                if (windows_[i].pid == pid && windows_[i].mapped == mapped)
                    found = windows_[i].window;
            return found.has_value();
        });
        return found;
    }

  private:
    struct WindowChange {
        xcb_window_t window;
        pid_t pid;
        bool mapped;
    };

    xcb_atom_t atom(const std::string& name) {
        auto* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr);
        const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return found;
    }

    pid_t pidOf(xcb_window_t window) {
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window, pidAtom_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        pid_t pid = 0;
        if (reply != nullptr && xcb_get_property_value_length(reply) == 4)
            pid = static_cast<pid_t>(*static_cast<std::uint32_t*>(xcb_get_property_value(reply)));
        std::free(reply);
        return pid;
    }

    void recordIcon(pid_t pid) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        icons_.emplace_back(pid, now);
        changed_.notify_all();
    }

    void recordWindow(xcb_window_t window, bool mapped) {
        // A window may be gone by the time it is hidden: its process is the one it was shown by.
        pid_t pid = mapped ? pidOf(window) : 0;
        std::lock_guard lock(mutex_);
        for (auto it = windows_.rbegin(); !mapped && it != windows_.rend(); ++it)
            if (it->window == window && it->mapped) {
                pid = it->pid;
                break;
            }
        windows_.push_back({window, pid, mapped});
        changed_.notify_all();
    }

    void read() {
        pollfd ready{xcb_get_file_descriptor(c_), POLLIN, 0};
        while (!stop_.load()) {
            std::unique_lock xcbLock(xcbMutex_);
            xcb_generic_event_t* event = xcb_poll_for_event(c_);
            if (event == nullptr) {
                xcbLock.unlock();
                if (xcb_connection_has_error(c_) != 0) return;
                poll(&ready, 1, 50);
                continue;
            }
            const auto type = event->response_type & 0x7f;
            if (type == XCB_REPARENT_NOTIFY) {
                const auto* e = reinterpret_cast<xcb_reparent_notify_event_t*>(event);
                if (e->event == root_ && e->parent != root_) {
                    const auto window = e->window;
                    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
                    xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
                    const pid_t pid = pidOf(window);
                    auto* attributes = xcb_get_window_attributes_reply(
                        c_, xcb_get_window_attributes(c_, window), nullptr);
                    const bool mapped =
                        attributes != nullptr && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
                    std::free(attributes);
                    if (mapped)
                        recordIcon(pid);
                    else
                        docked_.emplace_back(window, pid);
                }
            } else if (type == XCB_MAP_NOTIFY) {
                const auto* e = reinterpret_cast<xcb_map_notify_event_t*>(event);
                auto it = std::find_if(docked_.begin(), docked_.end(),
                                       [&](const auto& d) { return d.first == e->window; });
                if (it != docked_.end()) {
                    recordIcon(it->second);
                    docked_.erase(it);
                } else if (e->event == root_) {
                    recordWindow(e->window, true);
                }
            } else if (type == XCB_UNMAP_NOTIFY) {
                const auto* e = reinterpret_cast<xcb_unmap_notify_event_t*>(event);
                if (e->event == root_) recordWindow(e->window, false);
            }
            std::free(event);
        }
    }

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t pidAtom_ = 0, trayAtom_ = 0;
    std::mutex xcbMutex_;
    std::vector<std::pair<xcb_window_t, pid_t>> docked_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<pid_t, Clock::time_point>> icons_;
    std::vector<WindowChange> windows_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

/// A virtual display of the bench's own, which never resets, on a number no one else holds.
struct VirtualDisplay {
    VirtualDisplay() {
        for (const int number : bench_support::freeDisplayNumbers(8)) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) return;
            std::string display(":");
            display += std::to_string(number);
            server.emplace(
                std::vector<std::string>{"Xvfb", display, "-displayfd", "3", "-screen", "0",
                                         "1024x768x24", "-nolisten", "tcp", "-noreset"},
                environment({}), fds[1]);
            close(fds[1]);
            // The server writes its number once it accepts clients; it ends without a word when
            // the number was taken meanwhile.
            std::string written;
            pollfd p{fds[0], POLLIN, 0};
            char c = 0;
            while (poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') written += c;
            close(fds[0]);
            if (written == std::to_string(number)) {
                name = display;
                return;
            }
            server.reset();
        }
    }
    std::optional<Process> server;
    std::string name;
};

void line(const char* what, const std::string& figures) {
    std::printf("%-52s %s\n", what, figures.c_str());
}

std::string pair(const char* format, double a, double b) {
    char out[96];
    std::snprintf(out, sizeof out, format, a, b);
    return out;
}

constexpr const char* kSessionId = "3c9e5d7a-41f2-4b8e-9d06-7a1b2c3d4e5f";

/// A backend request on the topic, as the backend sends it.
std::string request(const std::string& topic, const std::string& json) {
    return "MESSAGE\ndestination:/topic/" + topic + "/" + kSessionId +
           "\nsubscription:0\nmessage-id:m\ncontent-type:application/json\ncontent-length:" +
           std::to_string(json.size()) + "\n\n" + json + std::string(1, '\0');
}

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
    home.write("mivora-agent");
    home.write("application.yml",
               "server:\n  port: 0\nmivora:\n  cps:\n    module:\n"
               "      path: /usr/lib/softhsm/libsofthsm2.so\n");
    testing_support::installVitaleLibrary(home);

    VirtualDisplay display;
    if (display.name.empty()) {
        std::printf("the virtual display does not start\n");
        return 1;
    }
    DisplayWatch watch(display.name);
    const auto onDisplay = environment({"DISPLAY=" + display.name});
    const auto headless = environment({});
    Process trayHost({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                      "--width", "64", "--height", "24", "--transparent", "false"},
                     onDisplay);
    for (int i = 0; i < 400 && watch.connected() && !watch.areaOwned(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!watch.connected() || !watch.areaOwned()) {
        std::printf("the notification area does not come up\n");
        return 1;
    }

    bench_support::Server server;
    const std::vector<std::string> agentArgs = {
        AGENT_EXECUTABLE, "mivora.agent.singleInstance=false",
        "-DMIVORA_HOME=" + home.path().string(), "mivora.agent.backend.baseUrl=" + server.url(),
        std::string("mivora.agent.sessionId=") + kSessionId};
    // Answers a window of the process shown after `mark` with Escape ("Annuler") once it has the
    // keyboard; false when it never showed or never went.
    auto answerWindow = [&](pid_t pid, std::size_t mark) {
        const auto window = watch.window(mark, pid, true);
        if (!window) return false;
        const std::string escape = "DISPLAY=" + display.name + " xdotool windowfocus --sync " +
                                   std::to_string(*window) + " key Escape";
        for (int tries = 0; tries < 20; ++tries) {
            if (std::system(escape.c_str()) != 0) return false;
            if (watch.window(mark, pid, false, std::chrono::seconds(1))) return true;
        }
        return false;
    };
    // Shows a card window with the command, answers it, and waits for the command's answer.
    auto useWindow = [&](pid_t pid, const WindowCommand& command) {
        const auto mark = watch.mark();
        server.send(request(command.topic, command.json));
        if (!answerWindow(pid, mark)) return false;
        const std::string reply = "SEND\ndestination:/messages/" + command.topic + "/";
        while (!server.receive().starts_with(reply)) {
        }
        return true;
    };
    // Exec to the link ready; with a display, also exec to the icon, and the idle memory before
    // and after the card windows were used.
    struct Start {
        double ready = 0, icon = 0;
        long rss = 0, rssAfterWindows = 0;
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
        if (withDisplay) {
            for (const auto& command : windowCommands())
                if (!useWindow(agent.pid, command)) return std::nullopt;
            s.rssAfterWindows = idleRss(agent.pid);
        }
        server.drop();
        return s;
    };
    // Exec to the icon, the idle memory, and the idle memory after its dialog was shown and
    // closed.
    auto startFloor = [&]() -> std::optional<Start> {
        int orders[2];
        if (pipe2(orders, O_CLOEXEC) != 0) return std::nullopt;
        std::optional<Start> s;
        {
            Process floor({TRAY_FLOOR_EXECUTABLE, "--orders"}, onDisplay, orders[0]);
            const auto icon = watch.shown(floor.pid, std::chrono::seconds(20));
            if (floor.pid > 0 && icon) {
                Start f;
                f.icon = Millis(*icon - floor.started).count();
                f.rss = idleRss(floor.pid);
                const auto mark = watch.mark();
                const char show = 's';
                if (::write(orders[1], &show, 1) == 1 && answerWindow(floor.pid, mark)) {
                    f.rssAfterWindows = idleRss(floor.pid);
                    s = f;
                }
            }
        }
        close(orders[0]);
        close(orders[1]);
        return s;
    };

    std::vector<double> readyHeadless, readyDisplay, iconAgent, iconFloor;
    std::vector<double> rssHeadless, rssDisplay, rssWindows, rssFloor, rssFloorDialog;
    std::vector<double> readyRatios, iconRatios, rssRatios, rssWindowsRatios;
    constexpr double kReadyTarget = 1.3, kIconTarget = 1.5, kMemoryTarget = 1.3;
    const bench_support::Rounds plan("DESKTOP_BENCH_ROUNDS", 15, 60);
    std::size_t n = 0;
    for (; plan.more(n, {{&readyRatios, kReadyTarget},
                         {&iconRatios, kIconTarget},
                         {&rssRatios, kMemoryTarget},
                         {&rssWindowsRatios, kMemoryTarget}});
         ++n) {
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
        readyHeadless.push_back(a->ready);
        rssHeadless.push_back(static_cast<double>(a->rss));
        readyDisplay.push_back(b->ready);
        iconAgent.push_back(b->icon);
        rssDisplay.push_back(static_cast<double>(b->rss));
        rssWindows.push_back(static_cast<double>(b->rssAfterWindows));
        iconFloor.push_back(f->icon);
        rssFloor.push_back(static_cast<double>(f->rss));
        rssFloorDialog.push_back(static_cast<double>(f->rssAfterWindows));
        readyRatios.push_back(b->ready / a->ready);
        iconRatios.push_back(b->icon / f->icon);
        rssRatios.push_back(static_cast<double>(b->rss) / static_cast<double>(f->rss));
        rssWindowsRatios.push_back(static_cast<double>(b->rssAfterWindows) /
                                   static_cast<double>(f->rssAfterWindows));
    }

    using bench_support::estimate;
    std::printf("== start with a display (%zu rounds, medians; verdicts on each round's ratio)\n",
                n);
    line("start to link ready, headless / with a display",
         pair("%8.2f / %.2f ms", median(readyHeadless), median(readyDisplay)));
    line("link ready with a display vs headless", ratio(estimate(readyRatios), kReadyTarget));
    line("start to tray icon shown, agent / floor program",
         pair("%8.2f / %.2f ms", median(iconAgent), median(iconFloor)));
    line("agent tray icon vs floor program", ratio(estimate(iconRatios), kIconTarget));
    line("idle RSS with a display, agent / floor program",
         pair("%8.0f / %.0f kB", median(rssDisplay), median(rssFloor)));
    // What the desktop adds to the agent, beside the whole floor program: the rest of the agent's
    // memory is its headless part, which the floor program does not have.
    line("idle RSS headless agent / the desktop's part",
         pair("%8.0f / %.0f kB", median(rssHeadless), median(rssDisplay) - median(rssHeadless)));
    line("agent idle memory with a display vs floor program",
         ratio(estimate(rssRatios), kMemoryTarget));
    line("idle RSS after the card windows were used / before",
         pair("%8.0f / %.0f kB", median(rssWindows), median(rssDisplay)));
    line("idle RSS of the floor program after its dialog / before",
         pair("%8.0f / %.0f kB", median(rssFloorDialog), median(rssFloor)));
    line("agent idle memory after its card windows vs floor's",
         ratio(estimate(rssWindowsRatios), kMemoryTarget));
    return 0;
}
