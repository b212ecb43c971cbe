// A virtual X display for the desktop tests: the server, its tray host, the top-level windows as
// they are mapped and unmapped, pictures and a person's clicks and keys (xdotool).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

inline bool have(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::vector<char*> argvOf(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

/// A child process, killed at the end of the test when still running.
class Child {
  public:
    Child(const std::vector<std::string>& args, const fs::path& cwd, const std::string& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        auto argv = argvOf(args);
        EXPECT_EQ(posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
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
        const auto deadline = std::chrono::steady_clock::now() + bound;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(20ms);
        }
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

/// Finds, photographs and answers windows on the display.
class Screen {
  public:
    explicit Screen(std::string display) : display_(std::move(display)) {}

    std::string run(const std::string& command) const {
        return output("DISPLAY=" + display_ + " " + command + " 2>/dev/null");
    }

    /// Window ids (decimal) a search prints.
    std::vector<std::string> ids(const std::string& search) const {
        std::vector<std::string> found;
        std::istringstream lines(run("xdotool search " + search));
        for (std::string id; std::getline(lines, id);)
            if (!id.empty()) found.push_back(id);
        return found;
    }

    Geometry geometry(const std::string& id) const {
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

    std::string name(const std::string& id) const {
        auto text = run("xdotool getwindowname " + id);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    /// The tray host's window, once it shows; empty when it does not come.
    std::string trayArea(std::chrono::seconds bound = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            auto found = ids("--onlyvisible --class trayer");
            if (!found.empty()) return found.front();
            if (std::chrono::steady_clock::now() > deadline) return {};
            std::this_thread::sleep_for(50ms);
        }
    }

    /// The visible windows of a class that the tray host holds, once it holds that many.
    std::vector<std::string> dockedIcons(const std::string& className, std::size_t count,
                                         std::chrono::seconds bound = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::vector<std::string> icons;
        do {
            icons.clear();
            const auto area = geometry(trayArea());
            for (const auto& id : ids("--onlyvisible --class '" + className + "'")) {
                const auto g = geometry(id);
                if (g.width > 0 && g.inside(area)) icons.push_back(id);
            }
            if (icons.size() >= count) break;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return icons;
    }

    /// Writes the window's picture once two in a row are alike: a mapped window may not be drawn
    /// yet.
    void picture(const std::string& id, const fs::path& file) const {
        const auto g = geometry(id);
        steady(file, " -crop " + std::to_string(g.width) + "x" + std::to_string(g.height) + "+" +
                         std::to_string(g.x) + "+" + std::to_string(g.y) + " +repage");
    }
    void pictureOfAll(const fs::path& file) const { steady(file, ""); }

    /// Clicks at a screen point. No "--sync": it waits for the pointer to move, which never
    /// comes when it is already there.
    void clickAt(int x, int y, int button = 1) const {
        run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " +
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
        run("xdotool windowfocus --sync " + id + " type --delay 30 '" + keys + "'");
    }
    void key(const std::string& id, const std::string& key) const {
        run("xdotool windowfocus --sync " + id + " key " + key);
    }

  private:
    void steady(const fs::path& file, const std::string& crop) const {
        std::string last;
        for (int i = 0; i < 50; ++i) {
            const auto now = run("import -window root" + crop + " rgb:- | md5sum");
            if (!now.empty() && now == last) break;
            last = now;
        }
        run("import -window root" + crop + " '" + file.string() + "'");
    }

    std::string display_;
};

}  // namespace xdisplay
