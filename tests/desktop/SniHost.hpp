// A private D-Bus session and a StatusNotifierItem host on it (tests/desktop/sni_host.py): the
// notification area of KDE Plasma, XFCE and GNOME's AppIndicator, as a test reads and clicks it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/XDisplay.hpp"

namespace snihost {

namespace json = boost::json;
using namespace std::chrono_literals;

/// The host script's interpreter: Debian's, which python3-dbus and python3-gi are built for.
constexpr const char* kPython = "/usr/bin/python3";

/// Whether the host can run: its interpreter with the D-Bus and GLib modules, and dbus-daemon.
inline ::testing::AssertionResult hostTools() {
    auto tools = xdisplay::tools({"dbus-daemon", kPython});
    if (!tools) return tools;
    if (std::system((std::string(kPython) +
                     " -c 'import dbus, dbus.mainloop.glib; from gi.repository import GLib'"
                     " >/dev/null 2>&1")
                        .c_str()) != 0)
        return ::testing::AssertionFailure()
               << "missing: python3-dbus or python3-gi (scripts/setup installs them)";
    return ::testing::AssertionSuccess();
}

/// A session bus of the test's own: dbus-daemon tells its address once it listens.
class SessionBus {
  public:
    SessionBus() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        const std::vector<std::string> args{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                            "--print-address=" + std::to_string(fds[1])};
        auto argv = xdisplay::argvOf(args);
        EXPECT_EQ(posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv.data(), environ), 0);
        close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
        close(fds[0]);
    }
    ~SessionBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    [[nodiscard]] const std::string& address() const { return address_; }
    /// What a program is given to use this bus.
    [[nodiscard]] std::string variable() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

/// The host on a bus: what it says comes as JSON objects, and requests get their answer.
class Host {
  public:
    explicit Host(const SessionBus& bus) {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::vector<std::string> args{kPython, SNI_HOST_SCRIPT};
        auto argv = xdisplay::argvOf(args);
        const auto environment = xdisplay::environmentWith({bus.variable()});
        auto envp = xdisplay::argvOf(environment);
        EXPECT_EQ(posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        reader_ = std::thread([this] { read(); });
    }
    ~Host() {
        close(to_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        reader_.join();
        close(from_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    /// How many messages came so far: a mark to wait from.
    [[nodiscard]] std::size_t mark() const {
        std::lock_guard lock(mutex_);
        return said_.size();
    }
    /// The first message after the mark that `accept` takes; empty when none comes in time.
    json::object next(std::size_t since, const std::function<bool(const json::object&)>& accept,
                      std::chrono::seconds bound = 30s) {
        std::unique_lock lock(mutex_);
        std::size_t at = since;
        const bool found = changed_.wait_for(lock, bound, [&] {
            for (; at < said_.size(); ++at)
                if (accept(said_[at])) return true;
            return ended_;
        });
        return found && at < said_.size() ? said_[at] : json::object{};
    }
    json::object next(std::size_t since, const std::string& op, std::chrono::seconds bound = 30s) {
        return next(
            since, [&](const json::object& m) { return m.at("op").as_string() == op; }, bound);
    }
    /// Waits until the host is the bus's watcher.
    bool ready() { return !next(0, "ready").empty(); }
    /// The items registered since the mark, once there are `count`.
    std::vector<std::string> registered(std::size_t since, std::size_t count) {
        std::vector<std::string> items;
        next(since, [&](const json::object& m) {
            if (m.at("op").as_string() == "registered")
                items.emplace_back(m.at("item").as_string());
            return items.size() == count;
        });
        return items;
    }
    /// Sends a request and waits for its answer.
    json::object ask(json::object request) {
        const auto from = mark();
        const std::string op(request.at("op").as_string());
        const auto line = json::serialize(request) + "\n";
        EXPECT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        return next(from, op);
    }

  private:
    void read() {
        std::string pending;
        std::array<char, 4096> buf{};
        for (ssize_t n; (n = ::read(from_, buf.data(), buf.size())) > 0;) {
            pending.append(buf.data(), static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const auto line = pending.substr(0, end);
                pending.erase(0, end + 1);
                boost::system::error_code ec;
                auto value = json::parse(line, ec);
                std::lock_guard lock(mutex_);
                said_.push_back(!ec && value.is_object()
                                    ? value.as_object()
                                    : json::object{{"op", "unreadable"}, {"line", line}});
                changed_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json::object> said_;
    bool ended_ = false;
};

}  // namespace snihost
