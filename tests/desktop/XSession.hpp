#pragma once
// A virtual X display of a test's own, the agent's processes on it, and a person's hands:
// windows found by title, photographed, clicked, typed into and asked to close.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/XDisplay.hpp"

extern char** environ;

namespace xsession {

using xdisplay::Child;
using xdisplay::have;
using xdisplay::output;
using xdisplay::VirtualDisplay;

/// Finds, photographs and answers the windows on the display.
class Screen {
  public:
    explicit Screen(std::string display) : display_(std::move(display)) {}

    [[nodiscard]] std::string run(const std::string& command) const {
        return output("DISPLAY=" + display_ + " " + command + " 2>/dev/null");
    }

    /// The visible window of that title (waits for it); empty when it does not come.
    [[nodiscard]] std::string window(const std::string& title) const {
        auto id = run("xdotool search --sync --onlyvisible --name '^" + title + "$' | head -1");
        while (!id.empty() && id.back() == '\n') id.pop_back();
        return id;
    }

    /// The process that owns the window, as the window says; -1 when it does not say.
    [[nodiscard]] int owner(const std::string& id) const {
        const auto pid = run("xdotool getwindowpid " + id);
        return pid.empty() ? -1 : std::atoi(pid.c_str());
    }

    /// Waits until no window of that title is visible; false when one stays.
    [[nodiscard]] bool gone(const std::string& title) const {
        for (int tries = 0; tries < 200; ++tries) {
            if (run("xdotool search --onlyvisible --name '^" + title + "$'").empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    [[nodiscard]] Geometry geometry(const std::string& id) const {
        Geometry g;
        auto text = run("xdotool getwindowgeometry --shell " + id);
        auto value = [&](const std::string& key) {
            auto at = text.find(key + "=");
            return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + key.size() + 1);
        };
        g.x = value("X");
        g.y = value("Y");
        g.width = value("WIDTH");
        g.height = value("HEIGHT");
        return g;
    }

    /// Writes the window's picture; waits a moment first so that its last change is drawn.
    void picture(const std::string& id, const std::filesystem::path& file) const {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const auto g = geometry(id);
        (void)run("import -window root -crop " + std::to_string(g.width) + "x" +
                  std::to_string(g.height) + "+" + std::to_string(g.x) + "+" + std::to_string(g.y) +
                  " +repage '" + file.string() + "'");
    }

    /// Clicks at a point of the window.
    void click(const std::string& id, int x, int y) const {
        const auto g = geometry(id);
        (void)run("xdotool mousemove --sync " + std::to_string(g.x + x) + " " +
                  std::to_string(g.y + y) + " click 1");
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
    std::string display_;
};

}  // namespace xsession
