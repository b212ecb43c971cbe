// A virtual X display for the desktop tests: the server, its tray host, the top-level windows as
// they are mapped and unmapped, windows found by title or place, pictures, and a person's clicks,
// keys and close requests (xdotool).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/EventWaiter.hpp"

extern char** environ;

namespace xdisplay {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// What a command prints; empty on failure.
inline std::string output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        std::array<char, 4096> buf{};
        for (std::size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;)
            out.append(buf.data(), n);
        pclose(p);
    }
    return out;
}

inline bool have(const std::string& tool) {
    return std::system(("command -v '" + tool + "' >/dev/null 2>&1").c_str()) == 0;
}

/// Whether every tool a test runs is installed; the failure names those that are not.
inline ::testing::AssertionResult tools(std::initializer_list<const char*> needed) {
    std::string missing;
    for (const char* tool : needed)
        if (!have(tool)) missing += std::string(missing.empty() ? "" : ", ") + tool;
    if (missing.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "missing: " << missing << " (scripts/setup installs it)";
}

inline std::vector<char*> argvOf(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

/// For a program to have no session bus, hence no StatusNotifierItem host: a Qt program's icons
/// then go to the X11 tray.
inline const std::string kNoSessionBus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus";

/// The environment of this process with `extra` ("NAME=value") set over it.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || x.rfind(name, 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

/// A child process, killed at the end of the test when still running.
class Child {
  public:
    /// Runs `args` in `cwd` with its output appended to `log`, in this process's environment
    /// with `env` ("NAME=value") set over it.
    Child(const std::vector<std::string>& args, const fs::path& cwd, const std::string& log,
          const std::vector<std::string>& env = {}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        auto argv = argvOf(args);
        const auto environment = environmentWith(env);
        auto envp = argvOf(environment);
        EXPECT_EQ(posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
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
    int wait(std::chrono::seconds bound = 30s) {
        int status = 0;
        if (!testing_support::eventually([&] { return waitpid(pid_, &status, WNOHANG) != 0; },
                                         bound))
            return -1;
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool ended_ = false;
};

/// A virtual X display of its own: Xvfb tells its number once it accepts clients. It never
/// resets, so that the last client to leave (a tool run by the test) does not take the tray host
/// and every other client down with it.
class VirtualDisplay {
  public:
    explicit VirtualDisplay(const std::string& size = "1024x768x24") {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        const std::vector<std::string> args{"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                            "-screen",   "0",          size,
                                            "-nolisten", "tcp",        "-noreset"};
        auto argv = argvOf(args);
        EXPECT_EQ(posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ), 0);
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        name_ = ":" + number;
    }
    ~VirtualDisplay() { stop(); }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    /// Ends the X server, as a session that goes away does.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] bool ready() const { return name_.size() > 1; }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

/// The top-level windows mapped and unmapped on the display, as the server reports them (xev on
/// the root window): a test waits for a window to come or go instead of sleeping.
class MapWatch {
  public:
    explicit MapWatch(const std::string& display) {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const std::vector<std::string> args{
            "env", "DISPLAY=" + display, "stdbuf", "-oL", "xev", "-root", "-event", "substructure"};
        auto argv = argvOf(args);
        EXPECT_EQ(posix_spawnp(&pid_, "env", &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] { read(); });
        // xev reports nothing of its own start: its own window mapping tells that it listens.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [this] { return !events_.empty(); });
    }
    ~MapWatch() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        reader_.join();
        close(fd_);
    }
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;

    /// How many events were seen so far: a mark to wait from.
    [[nodiscard]] std::size_t mark() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

    /// Waits for a window (decimal id, as xdotool gives it) to be mapped after the mark and
    /// accepted by the test; the id, or empty when none comes within the bound.
    std::string mapped(std::size_t since, const std::function<bool(const std::string&)>& accept,
                       std::chrono::seconds bound = 30s) {
        return await(since, true, accept, bound);
    }
    /// Waits for that window to be unmapped after the mark.
    bool unmapped(std::size_t since, const std::string& id, std::chrono::seconds bound = 30s) {
        return !await(
                    since, false, [&](const std::string& w) { return w == id; }, bound)
                    .empty();
    }

  private:
    struct Event {
        bool mapped;
        std::string window;
    };

    std::string await(std::size_t since, bool mapped,
                      const std::function<bool(const std::string&)>& accept,
                      std::chrono::seconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::unique_lock lock(mutex_);
        for (std::size_t next = since;;) {
            for (; next < events_.size(); ++next) {
                if (events_[next].mapped != mapped) continue;
                const auto window = events_[next].window;
                lock.unlock();
                const bool ok = accept(window);
                lock.lock();
                if (ok) return window;
            }
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
                next == events_.size())
                return {};
        }
    }

    void read() {
        std::string pending;
        std::optional<bool> kind;
        std::array<char, 4096> buf{};
        for (ssize_t n; (n = ::read(fd_, buf.data(), buf.size())) > 0;) {
            pending.append(buf.data(), static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.rfind("MapNotify", 0) == 0)
                    kind = true;
                else if (line.rfind("UnmapNotify", 0) == 0)
                    kind = false;
                else if (kind && line.find("    event ") == 0) {
                    // "    event 0x…, window 0x…, …": the window that changed.
                    const auto at = line.find("window 0x");
                    if (at != std::string::npos) {
                        const auto id = std::stoul(line.substr(at + 7), nullptr, 16);
                        std::lock_guard lock(mutex_);
                        events_.push_back({*kind, std::to_string(id)});
                        changed_.notify_all();
                    }
                    kind.reset();
                }
            }
        }
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    [[nodiscard]] bool inside(const Geometry& area) const {
        return x >= area.x && y >= area.y && x + width <= area.x + area.width &&
               y + height <= area.y + area.height;
    }
};

struct Rgb {
    int red = 0, green = 0, blue = 0;
    bool operator==(const Rgb&) const = default;
};

/// How far a picture of an icon (a file) is from one of the program's pictures drawn as the icon
/// shows it: stretched to 48×48 as the agent scales its icon pictures, fitted to the picture's
/// size and laid over the colour of its corner (the tray behind the icon). The root mean square
/// of the differences, from 0 (alike) to 1; 1 when it cannot be told.
inline double iconDistance(const fs::path& shown, const fs::path& program) {
    const auto flat = fs::path(shown).replace_extension(".flat.png");
    const auto drawn = fs::path(shown).replace_extension(".drawn.png");
    (void)output("convert '" + shown.string() + "' -background white -flatten '" + flat.string() +
                 "'");
    auto size = output("identify -format '%wx%h' '" + flat.string() + "' 2>/dev/null");
    auto corner =
        output("convert '" + flat.string() + "' -crop 1x1+0+0 -depth 8 txt:- 2>/dev/null");
    // "0,0: (r,g,b)  #RRGGBB  …" after the header line.
    const auto hash = corner.find('#', corner.find('\n'));
    if (size.empty() || hash == std::string::npos) return 1;
    (void)output("convert '" + program.string() + "' -resize '48x48!' -resize '" + size +
                 "!' -background '" + corner.substr(hash, 7) + "' -flatten '" + drawn.string() +
                 "'");
    const auto metric =
        output("compare -metric RMSE '" + flat.string() + "' '" + drawn.string() + "' null: 2>&1");
    fs::remove(flat);
    fs::remove(drawn);
    const auto open = metric.find('(');
    return open == std::string::npos ? 1 : std::atof(metric.c_str() + open + 1);
}

/// Finds, photographs and answers windows on the display.
class Screen {
  public:
    explicit Screen(std::string display) : display_(std::move(display)) {}

    [[nodiscard]] std::string run(const std::string& command) const {
        return output("DISPLAY=" + display_ + " " + command + " 2>/dev/null");
    }

    /// Window ids (decimal) a search prints.
    [[nodiscard]] std::vector<std::string> ids(const std::string& search) const {
        std::vector<std::string> found;
        std::istringstream lines(run("xdotool search " + search));
        for (std::string id; std::getline(lines, id);)
            if (!id.empty()) found.push_back(id);
        return found;
    }

    [[nodiscard]] Geometry geometry(const std::string& id) const {
        Geometry g;
        const auto text = "\n" + run("xdotool getwindowgeometry --shell " + id);
        auto value = [&](const std::string& key) {
            const auto at = text.find("\n" + key + "=");
            return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + key.size() + 2);
        };
        g.x = value("X");
        g.y = value("Y");
        g.width = value("WIDTH");
        g.height = value("HEIGHT");
        return g;
    }

    [[nodiscard]] std::string name(const std::string& id) const {
        auto text = run("xdotool getwindowname " + id);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    /// The visible window of that title, once there is one; empty when none comes in time.
    [[nodiscard]] std::string window(const std::string& title,
                                     std::chrono::seconds bound = 30s) const {
        std::vector<std::string> found;
        testing_support::eventually(
            [&] { return !(found = ids("--onlyvisible --name '^" + title + "$'")).empty(); },
            bound);
        return found.empty() ? std::string() : found.front();
    }

    /// Waits until no window of that title is visible; false when one stays.
    [[nodiscard]] bool gone(const std::string& title, std::chrono::seconds bound = 10s) const {
        return testing_support::eventually(
            [&] { return ids("--onlyvisible --name '^" + title + "$'").empty(); }, bound);
    }

    /// The process that owns the window, as the window says; -1 when it does not say.
    [[nodiscard]] int owner(const std::string& id) const {
        const auto pid = run("xdotool getwindowpid " + id);
        return pid.empty() ? -1 : std::atoi(pid.c_str());
    }

    /// The tray host's window, once it shows; empty when it does not come.
    [[nodiscard]] std::string trayArea(std::chrono::seconds bound = 30s) const {
        std::vector<std::string> found;
        testing_support::eventually(
            [&] { return !(found = ids("--onlyvisible --class trayer")).empty(); }, bound);
        return found.empty() ? std::string() : found.front();
    }

    /// The visible windows of a class that the tray host holds, once it holds that many.
    [[nodiscard]] std::vector<std::string> dockedIcons(const std::string& className,
                                                       std::size_t count,
                                                       std::chrono::seconds bound = 30s) const {
        std::vector<std::string> icons;
        testing_support::eventually(
            [&] {
                icons.clear();
                const auto area = geometry(trayArea());
                for (const auto& id : ids("--onlyvisible --class '" + className + "'")) {
                    const auto g = geometry(id);
                    if (g.width > 0 && g.inside(area)) icons.push_back(id);
                }
                return icons.size() >= count;
            },
            bound);
        return icons;
    }

    /// Writes the window's picture once two captures in a row are alike: a window just mapped
    /// or changed may not be drawn yet.
    void picture(const std::string& id, const fs::path& file) const {
        steady(file, crop(geometry(id)));
    }
    void pictureOfAll(const fs::path& file) const { steady(file, ""); }

    /// The colour of a window's middle, once it is drawn.
    [[nodiscard]] Rgb middleColour(const std::string& id) const {
        auto g = geometry(id);
        g = {g.x + g.width / 2, g.y + g.height / 2, 1, 1};
        std::string pixel;
        testing_support::eventually([&] {
            const auto last = pixel;
            pixel = run("import -window root" + crop(g) + " -depth 8 rgb:- | od -An -tu1");
            return !pixel.empty() && pixel == last;
        });
        Rgb rgb;
        std::istringstream(pixel) >> rgb.red >> rgb.green >> rgb.blue;
        return rgb;
    }

    /// Clicks at a screen point. No "--sync": it waits for the pointer to move, which never
    /// comes when it is already there.
    void clickAt(int x, int y, int button = 1) const {
        (void)run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " +
                  std::to_string(button));
    }
    /// Clicks at a point of a window.
    void click(const std::string& id, int x, int y, int button = 1) const {
        const auto g = geometry(id);
        clickAt(g.x + x, g.y + y, button);
    }
    /// Clicks the middle of a window (a tray icon).
    void clickMiddle(const std::string& id, int button = 1) const {
        const auto g = geometry(id);
        clickAt(g.x + g.width / 2, g.y + g.height / 2, button);
    }

    void type(const std::string& id, const std::string& keys) const {
        (void)run("xdotool windowfocus --sync " + id + " type --delay 30 '" + keys + "'");
    }
    void key(const std::string& id, const std::string& key) const {
        (void)run("xdotool windowfocus --sync " + id + " key " + key);
    }
    /// Keys to whichever window has the keyboard, as a person types them.
    void keys(const std::string& keys) const { (void)run("xdotool key --delay 50 " + keys); }

    /// What a window manager sends for Alt+F4 or a task bar's "Close": WM_DELETE_WINDOW.
    void requestClose(const std::string& id) const {
        xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(c), 0);
        auto atom = [c](const char* name) {
            auto* reply = xcb_intern_atom_reply(
                c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                nullptr);
            const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
            std::free(reply);
            return found;
        };
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = static_cast<xcb_window_t>(std::stoul(id));
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&event));
        // A round trip before leaving: the server drops what a client that has hung up still
        // had unread, the event included.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        xcb_disconnect(c);
    }

  private:
    static std::string crop(const Geometry& g) {
        return " -crop " + std::to_string(g.width) + "x" + std::to_string(g.height) + "+" +
               std::to_string(g.x) + "+" + std::to_string(g.y) + " +repage";
    }

    void steady(const fs::path& file, const std::string& crop) const {
        std::string last;
        testing_support::eventually([&] {
            const auto now = run("import -window root" + crop + " rgb:- | md5sum");
            const bool alike = !now.empty() && now == last;
            last = now;
            return alike;
        });
        (void)run("import -window root" + crop + " '" + file.string() + "'");
    }

    std::string display_;
};

}  // namespace xdisplay
