#pragma once
// The built agent started as a process, its output read as it comes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "common/ScopedEnvironment.hpp"

extern char** environ;

namespace testing_support {

/// The agent with its standard output and error on one pipe.
class AgentProcess {
  public:
    AgentProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                 const std::filesystem::path& program = AGENT_EXECUTABLE) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        const std::string exe = program.string();
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~AgentProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }

    /// Reads until the output holds the text (or the agent ends); a guard, not a timing check.
    bool readUntil(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            auto n = read(out_, buf, sizeof buf);
            if (n <= 0) {
                ended_ = true;
                return output_.find(text) != std::string::npos;
            }
            output_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    int terminate() {
        kill(pid_, SIGTERM);
        return wait();
    }
    /// Reads to the end of the output and gives the exit status; an agent that is still running
    /// after the reading's bound is ended with SIGKILL (status -1).
    int wait() {
        readUntil("\x01never");
        if (!ended_) kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    [[nodiscard]] const std::string& output() const { return output_; }
    [[nodiscard]] pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    bool ended_ = false;  // the output's end was read
    std::string output_;
};

/// A home the agent starts from: its marker, a configuration on any port, the CPS module and the
/// simulated Vitale library, and no display unless the test names one.
struct AgentHome {
    AgentHome() : environment("MIVORA_CPS_MODULE_PATH", "/usr/lib/softhsm/libsofthsm2.so") {
        home.write("mivora-agent");
        home.write("application.yml", "server:\n  port: 0\n");
        environment.unset("DISPLAY");
        environment.unset("WAYLAND_DISPLAY");
        installVitaleLibrary(home);
    }
    [[nodiscard]] std::vector<std::string> arguments() const {
        return {"mivora.agent.singleInstance=false", "-DMIVORA_HOME=" + home.path().string()};
    }
    TempDir home, cwd;
    ScopedEnvironment environment;
};

}  // namespace testing_support
