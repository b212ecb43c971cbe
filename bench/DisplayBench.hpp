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
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

/// The resident memory once the process is quiet.
inline long idleRss(pid_t pid) {
    waitQuiet(pid);
    return statusKiB(pid, "status", "VmRSS:");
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

/// One line of figures: what they are, then the figures.
inline void line(const char* what, const std::string& figures) {
    std::printf("%-52s %s\n", what, figures.c_str());
}

/// Two figures in one format.
inline std::string pair(const char* format, double a, double b) {
    char out[96];
    std::snprintf(out, sizeof out, format, a, b);
    return out;
}

/// The rounds a bench makes: the number the variable holds, else `fallback`.
inline std::size_t rounds(const char* variable, std::size_t fallback) {
    const char* text = std::getenv(variable);
    const long n = text != nullptr ? std::atol(text) : 0;
    return n > 0 ? static_cast<std::size_t>(n) : fallback;
}

/// A virtual display of the bench's own, which never resets.
struct VirtualDisplay {
    VirtualDisplay() {
        int fds[2];
        if (pipe(fds) != 0) return;
        server.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                                                "1024x768x24", "-nolisten", "tcp", "-noreset"},
                       environment({}), fds[1]);
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) name = ":" + number;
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

    /// When a window of that process and title was mapped (or unmapped) after the mark; nothing
    /// within the bound.
    std::optional<Clock::time_point> await(std::size_t since, bool mapped, pid_t pid,
                                           const std::string& title,
                                           std::chrono::seconds bound = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        std::optional<Clock::time_point> at;
        changed_.wait_for(lock, bound, [&] {
            for (std::size_t i = since; i < changes_.size() && !at; ++i)
                if (changes_[i].mapped == mapped && changes_[i].pid == pid &&
                    changes_[i].title == title)
                    at = changes_[i].at;
            return at.has_value();
        });
        return at;
    }

  private:
    void onEvent(const xcb_generic_event_t& event) override {
        const auto type = event.response_type & 0x7f;
        xcb_window_t window = 0;
        if (type == XCB_MAP_NOTIFY)
            window = reinterpret_cast<const xcb_map_notify_event_t&>(event).window;
        else if (type == XCB_UNMAP_NOTIFY)
            window = reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window;
        else
            return;
        Change change{type == XCB_MAP_NOTIFY, 0, {}, Clock::now()};
        change.pid = pidOf(window);
        change.title = property(window, nameAtom_);
        std::lock_guard lock(mutex_);
        changes_.push_back(std::move(change));
        changed_.notify_all();
    }

    xcb_atom_t nameAtom_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Change> changes_;
};

}  // namespace bench_display
