#pragma once
// What the benches on a virtual display share: the processes they start (output thrown away,
// stopped at the end), a display of their own, a process's CPU and memory, and the top-level
// windows as they come on screen.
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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "agent/TestSupport.hpp"

extern char** environ;

namespace bench_display {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

inline bool have(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

/// The environment of this process without the display and the session bus, plus `extra`.
inline std::vector<std::string> environment(const std::vector<std::string>& extra) {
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

inline std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

/// A process of the bench, its output thrown away, stopped (SIGTERM) and reaped at the end;
/// `extraFd` becomes its descriptor 3.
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

/// A floor program of the bench that takes its orders, one character each, on its descriptor 3.
class OrderedProcess {
  public:
    OrderedProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        if (pipe2(orders_, O_CLOEXEC) != 0) return;
        process_.emplace(args, env, orders_[0]);
    }
    ~OrderedProcess() {
        process_.reset();
        for (const int fd : orders_)
            if (fd >= 0) close(fd);
    }
    OrderedProcess(const OrderedProcess&) = delete;
    OrderedProcess& operator=(const OrderedProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return process_ ? process_->pid : -1; }
    [[nodiscard]] Clock::time_point started() const { return process_->started; }
    bool order(char c) { return orders_[1] >= 0 && ::write(orders_[1], &c, 1) == 1; }

  private:
    int orders_[2] = {-1, -1};
    std::optional<Process> process_;
};

inline long statusKiB(pid_t pid, const char* file, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

inline long cpuTicks(pid_t pid) {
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

/// Returns once the process has used no CPU for 200 ms (at most 3 s on).
inline void waitQuiet(pid_t pid) {
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    long last = cpuTicks(pid);
    for (int quiet = 0; quiet < 4 && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long now = cpuTicks(pid);
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
}

/// A process's memory in kB: resident, and private, what it costs the machine (its anonymous
/// and written pages, which nothing else holds and the kernel cannot drop: Private_Dirty of
/// smaps_rollup; the pages it shares and clean file pages, read again at will, left out).
struct Memory {
    long rss = 0, priv = 0;
};

/// The memory once the process is quiet.
inline Memory idleMemory(pid_t pid) {
    waitQuiet(pid);
    return {statusKiB(pid, "status", "VmRSS:"), statusKiB(pid, "smaps_rollup", "Private_Dirty:")};
}

/// An installation folder for the agent: the test card's module (SoftHSM), the simulated Vitale
/// library, any free local port.
inline void installAgent(const testing_support::TempDir& home) {
    home.write("mivora-agent");
    home.write("application.yml",
               "server:\n  port: 0\nmivora:\n  cps:\n    module:\n"
               "      path: /usr/lib/softhsm/libsofthsm2.so\n");
    testing_support::installVitaleLibrary(home);
}

/// The agent (this build's, or the one DISPLAY_BENCH_AGENT names) started on that installation
/// folder, its link to the bench's backend at `url` with that session, another instance no
/// hindrance.
inline std::vector<std::string> agentArguments(const testing_support::TempDir& home,
                                               const std::string& url, const std::string& session) {
    const char* other = std::getenv("DISPLAY_BENCH_AGENT");
    return {other != nullptr ? other : AGENT_EXECUTABLE, "mivora.agent.singleInstance=false",
            "-DMIVORA_HOME=" + home.path().string(), "mivora.agent.backend.baseUrl=" + url,
            "mivora.agent.sessionId=" + session};
}

/// A command on one of the agent's topics of that session, as the backend sends it.
inline std::string backendCommand(const std::string& topic, const std::string& session,
                                  const std::string& json) {
    return "MESSAGE\ndestination:/topic/" + topic + "/" + session +
           "\nsubscription:0\nmessage-id:m\ncontent-type:application/json\ncontent-length:" +
           std::to_string(json.size()) + "\n\n" + json + std::string(1, '\0');
}

/// One line of figures: what they are, then the figures.
inline void line(const char* what, const std::string& figures) {
    std::printf("%-62s %s\n", what, figures.c_str());
}

/// Two figures in one format.
inline std::string pair(const char* format, double a, double b) {
    char out[96];
    std::snprintf(out, sizeof out, format, a, b);
    return out;
}

/// Two sides' medians on one line, then the verdict on the rounds' own ratios of the first to
/// the second.
inline void compared(const char* what, const char* format, const std::vector<double>& first,
                     const std::vector<double>& second, const char* verdict,
                     const std::vector<double>& ratios, double target) {
    line(what, pair(format, bench_support::median(first), bench_support::median(second)));
    line(verdict, bench_support::ratio(bench_support::estimate(ratios), target));
}

/// Two sides' medians on one line, then the rounds' own ratios of the first to the second, which
/// carry no verdict: the second side is a limit, not a target.
inline void besideLimit(const char* what, const char* format, const std::vector<double>& first,
                        const std::vector<double>& second, const char* ratioLine,
                        const std::vector<double>& ratios) {
    line(what, pair(format, bench_support::median(first), bench_support::median(second)));
    line(ratioLine, bench_support::limit(bench_support::estimate(ratios)));
}

/// Display numbers that no X server holds (no lock file, no socket), from a range far above the
/// ones people's sessions take, starting at a random place in it: a bench never takes over
/// someone's display, nor waits on one a crashed server left.
inline std::vector<int> freeDisplayNumbers(std::size_t count) {
    constexpr int kFirst = 5000, kSpan = 4000;
    std::random_device seed;
    const int start = static_cast<int>(seed() % kSpan);
    std::vector<int> out;
    for (int i = 0; i < kSpan && out.size() < count; ++i) {
        const int number = kFirst + (start + i) % kSpan;
        const std::string n = std::to_string(number);
        std::error_code ec;
        if (!std::filesystem::exists("/tmp/.X" + n + "-lock", ec) &&
            !std::filesystem::exists("/tmp/.X11-unix/X" + n, ec))
            out.push_back(number);
    }
    return out;
}

/// A virtual display of the bench's own, which never resets, on a number no one else holds.
struct VirtualDisplay {
    VirtualDisplay() {
        for (const int number : freeDisplayNumbers(8)) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) return;
            const std::string display = ":" + std::to_string(number);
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

/// One connection to the display that reads its events on a thread of its own; `onEvent` sees
/// each event there, with the connection to ask the server about it.
class DisplayEvents {
  public:
    explicit DisplayEvents(const std::string& display) {
        int screenNumber = 0;
        c_ = xcb_connect(display.c_str(), &screenNumber);
        if (xcb_connection_has_error(c_) != 0) return;
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
        root_ = it.data->root;
        screenNumber_ = screenNumber;
        pidAtom_ = atom("_NET_WM_PID");
        trayAtom_ = atom("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
    }
    virtual ~DisplayEvents() {
        stopReading();
        if (c_ != nullptr) xcb_disconnect(c_);
    }
    DisplayEvents(const DisplayEvents&) = delete;
    DisplayEvents& operator=(const DisplayEvents&) = delete;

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

    /// Starts a tray host (trayer) on the display and waits until it owns the notification area;
    /// nothing when it does not come.
    std::unique_ptr<Process> startTrayHost(const std::vector<std::string>& env) {
        auto host = std::make_unique<Process>(
            std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right",
                                     "--widthtype", "pixel", "--width", "64", "--height", "24",
                                     "--transparent", "false"},
            env);
        for (int i = 0; i < 400 && connected() && !areaOwned(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!connected() || !areaOwned()) host.reset();
        return host;
    }

  protected:
    /// Selects the root window's changes of its children and starts reading.
    void listen() {
        if (xcb_connection_has_error(c_) != 0) return;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c_);
        reader_ = std::thread([this] { read(); });
    }
    /// Ends the reading; a derived watch calls it first in its destructor, before its own parts go.
    void stopReading() {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
    }
    virtual void onEvent(const xcb_generic_event_t& event) = 0;

    xcb_atom_t atom(const std::string& name) {
        auto* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr);
        const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return found;
    }

    /// The property's bytes; empty when the window has none.
    std::string property(xcb_window_t window, xcb_atom_t name) {
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
        std::string value;
        if (reply != nullptr)
            value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        return value;
    }

    pid_t pidOf(xcb_window_t window) {
        const auto value = property(window, pidAtom_);
        std::uint32_t pid = 0;
        if (value.size() == sizeof pid) std::memcpy(&pid, value.data(), sizeof pid);
        return static_cast<pid_t>(pid);
    }

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    int screenNumber_ = 0;
    /// Held while the connection is used, by the reader and by the callers.
    std::mutex xcbMutex_;

  private:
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
            onEvent(*event);
            std::free(event);
        }
    }

    xcb_atom_t pidAtom_ = 0, trayAtom_ = 0;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

/// Top-level windows mapped and unmapped on the display, with their process and title.
class WindowWatch final : public DisplayEvents {
  public:
    explicit WindowWatch(const std::string& display) : DisplayEvents(display) {
        nameAtom_ = atom("_NET_WM_NAME");
        listen();
    }
    ~WindowWatch() override { stopReading(); }
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;

    struct Change {
        xcb_window_t window = 0;
        bool mapped = false;
        pid_t pid = 0;
        std::string title;
        Clock::time_point at;
    };

    /// How many changes were seen so far: a mark to wait from.
    [[nodiscard]] std::size_t mark() {
        std::lock_guard lock(mutex_);
        return changes_.size();
    }

    /// The first window of that process mapped (or unmapped) after the mark, of that title unless
    /// it is empty; nothing within the bound.
    std::optional<Change> await(std::size_t since, bool mapped, pid_t pid, const std::string& title,
                                std::chrono::seconds bound = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        std::optional<Change> found;
        changed_.wait_for(lock, bound, [&] {
            for (std::size_t i = since; i < changes_.size() && !found; ++i)
                if (changes_[i].mapped == mapped && changes_[i].pid == pid &&
                    (title.empty() || changes_[i].title == title))
                    found = changes_[i];
            return found.has_value();
        });
        return found;
    }

    /// Answers the window of that process shown after the mark with Escape ("Annuler") once it
    /// has the keyboard; false when it never showed or never went.
    bool escape(const std::string& display, std::size_t since, pid_t pid,
                const std::string& title) {
        const auto shown = await(since, true, pid, title);
        if (!shown) return false;
        const std::string press = "DISPLAY=" + display + " xdotool windowfocus --sync " +
                                  std::to_string(shown->window) + " key Escape";
        for (int tries = 0; tries < 20; ++tries) {
            if (std::system(press.c_str()) != 0) return false;
            if (await(since, false, pid, title, std::chrono::seconds(1))) return true;
        }
        return false;
    }

  private:
    void onEvent(const xcb_generic_event_t& event) override {
        const auto type = event.response_type & 0x7f;
        Change change;
        if (type == XCB_MAP_NOTIFY)
            change.window = reinterpret_cast<const xcb_map_notify_event_t&>(event).window;
        else if (type == XCB_UNMAP_NOTIFY)
            change.window = reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window;
        else
            return;
        change.mapped = type == XCB_MAP_NOTIFY;
        change.at = Clock::now();
        if (change.mapped) {
            change.pid = pidOf(change.window);
            change.title = property(change.window, nameAtom_);
        }
        std::lock_guard lock(mutex_);
        // A window may be gone by the time its hiding is read: it is the one it was shown as.
        for (auto it = changes_.rbegin(); !change.mapped && it != changes_.rend(); ++it)
            if (it->window == change.window && it->mapped) {
                change.pid = it->pid;
                change.title = it->title;
                break;
            }
        changes_.push_back(std::move(change));
        changed_.notify_all();
    }

    xcb_atom_t nameAtom_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Change> changes_;
};

}  // namespace bench_display
