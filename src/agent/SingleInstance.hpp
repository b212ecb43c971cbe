#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mivora::agent {

/// A running process taken for another copy of the agent.
struct AgentProcess {
    long long pid = 0;
    std::string command;
    bool operator==(const AgentProcess&) const = default;
};

/// Where the running processes are read ({root}/{pid}/status, as /proc has them) and whose
/// count: only those of one user, the agent's own unless told.
struct ProcessTable {
    std::filesystem::path root = "/proc";
    uid_t user = ::getuid();
};

/// True when s is a signed decimal number that fits in 64 bits.
[[nodiscard]] bool isLong(std::string_view s);

/// The other agents of the table's user: one entry per agent process name ("mivora",
/// "mivora-agent", "mivora-jagent", "mivora - jagent") that a process's name holds in any case,
/// in that order. Never the agent's own process nor its parent, never another user's process.
/// Throws std::filesystem::filesystem_error when the table cannot be listed.
[[nodiscard]] std::vector<AgentProcess> findOtherAgents(const ProcessTable& table, long long ownPid,
                                                        long long parentPid);

/// Stops every other running agent of the table's user with SIGKILL. Failures are printed and
/// never reach the caller.
void stopRunningProcess(std::ostream& out, const ProcessTable& table = {});

}  // namespace mivora::agent
