// A Wayland compositor of the test's own: weston without a screen, on a socket in a runtime
// folder of its own, ready once a client can connect.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/EventWaiter.hpp"
#include "desktop/XDisplay.hpp"

namespace xdisplay {

// Starts weston as a child process with a private runtime folder and waits up to 20 seconds for
// its socket to accept a connection. Clients get its address from environment(). Destruction ends
// the process before removing the folder it uses.
class Compositor {
  public:
    Compositor() {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char folder[] = "/tmp/mivora-wayland-XXXXXX";
        if (::mkdtemp(folder) == nullptr) return;
        runtime_ = folder;  // made 0700, as a session's runtime folder is
        const std::vector<std::string> args{"weston", "--backend=headless-backend.so",
                                            "--socket=" + socket_, "--idle-time=0"};
        const auto env = environmentWith({"XDG_RUNTIME_DIR=" + runtime_.string()});
        auto argv = argvOf(args);
        auto envp = argvOf(env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const auto log = (runtime_ / "weston.log").string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Must follow the open: standard error then copies the log, not the parent's output.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawnp(&pid_, "weston", &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Not waited for when the spawn failed.
        ready_ = pid_ > 0 && testing_support::eventually([this] { return accepts(); },
                                                         std::chrono::seconds(20));
    }
    ~Compositor() {
        stop();
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing in a destructor.
        if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ec);
    }
    // A copy would stop the same process and remove the same folder twice.
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    /// Ends the compositor, as a session's logout does.
    void stop() {
        // Also makes a second call harmless: kill with -1 would signal every process it may.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Blocks until weston has exited, and reaps it.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    [[nodiscard]] bool ready() const { return ready_; }
    /// What a client of this compositor is given.
    [[nodiscard]] std::vector<std::string> environment() const {
        return {"XDG_RUNTIME_DIR=" + runtime_.string(), "WAYLAND_DISPLAY=" + socket_};
    }

  private:
    [[nodiscard]] bool accepts() const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = (runtime_ / socket_).string();
        // The length includes the final null: 39 characters here, so 40 bytes.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool ok =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return ok;
    }

    std::filesystem::path runtime_;
    const std::string socket_ = "wayland-test";
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace xdisplay
