#include "agent/SingleInstance.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "support/SystemProperties.hpp"
#include "support/Text.hpp"

extern char** environ;

namespace mivora::agent {

namespace {
constexpr std::array<std::string_view, 4> kAgentNames = {"mivora", "mivora-agent", "mivora-jagent",
                                                         "mivora - jagent"};

class SpawnError : public std::runtime_error {
  public:
    SpawnError(const std::string& command, int err)
        : std::runtime_error(command + ": " + std::strerror(err)) {}
};

// Starts a command found on PATH, without a shell, its standard output on outFd when given.
pid_t spawn(const std::vector<std::string>& argv, int outFd = -1, int closeFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    if (closeFd >= 0) posix_spawn_file_actions_addclose(&actions, closeFd);
    // Nothing of the agent but the standard streams.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw SpawnError(argv[0], rc);
    return pid;
}

std::vector<std::string> listProcesses() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw SpawnError("ps", errno);
    pid_t pid = 0;
    try {
        pid = spawn({"ps", "-eo", "pid,comm"}, fds[1], fds[0]);
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    close(fds[1]);
    std::vector<std::string> lines;
    if (FILE* in = fdopen(fds[0], "r")) {
        char* line = nullptr;
        std::size_t cap = 0;
        for (ssize_t n; (n = getline(&line, &cap, in)) >= 0;)
            lines.emplace_back(line, static_cast<std::size_t>(n));
        std::free(line);
        std::fclose(in);
    } else {
        close(fds[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return lines;
}
}  // namespace

bool isLong(std::string_view s) {
    if (s.starts_with('+') && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

std::vector<AgentProcess> findOtherAgents(const std::vector<std::string>& psLines, long long ownPid,
                                          long long parentPid) {
    std::vector<AgentProcess> found;
    for (const auto& raw : psLines) {
        auto line = support::trimBlanks(raw);
        if (line.empty() || line.starts_with("PID")) continue;
        auto gap = line.find_first_of(" \t");
        if (gap == std::string_view::npos) continue;
        auto id = line.substr(0, gap);
        auto command = support::trimBlanks(line.substr(gap));
        if (command.empty() || !isLong(id)) continue;
        long long pid = 0;
        std::from_chars(id.data() + (id.front() == '+'), id.data() + id.size(), pid);
        if (pid == ownPid || pid == parentPid) continue;
        auto lowered = support::toLower(std::string(command));
        for (auto name : kAgentNames) {
            if (lowered.find(name) != std::string::npos)
                found.push_back({pid, std::string(command)});
        }
    }
    return found;
}

void stopRunningProcess(std::ostream& out) {
    const long long own = getpid();
    out << "PID actuel : " << own << '\n';
    out << "OS: "
        << support::toLower(support::SystemProperties::instance().get("os.name").value_or("null"))
        << '\n';
    std::vector<pid_t> kills;
    try {
        for (const auto& agent : findOtherAgents(listProcesses(), own, getppid())) {
            out << "Arrêt d'une autre instance (PID: " << agent.pid << ") " << agent.command
                << '\n';
            kills.push_back(spawn({"kill", "-9", std::to_string(agent.pid)}));
        }
    } catch (const std::exception& e) {
        out << "Tentative d'arret de Mivora: " << e.what() << '\n';
    }
    // The kills are not awaited; those already ended are reaped.
    for (auto pid : kills) waitpid(pid, nullptr, WNOHANG);
    out.flush();
}

}  // namespace mivora::agent
