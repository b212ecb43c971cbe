#pragma once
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

/// True when s is a signed decimal number that fits in 64 bits.
[[nodiscard]] bool isLong(std::string_view s);

/// The other agents in the lines of "ps -eo pid,comm": one entry per agent process name
/// ("mivora", "mivora-agent", "mivora-jagent", "mivora - jagent") that the command holds, in
/// that order. Never the agent's own process nor its parent.
[[nodiscard]] std::vector<AgentProcess> findOtherAgents(const std::vector<std::string>& psLines,
                                                        long long ownPid, long long parentPid);

/// Stops every other running agent with "kill -9", found through "ps". Failures are printed and
/// never reach the caller.
void stopRunningProcess(std::ostream& out);

}  // namespace mivora::agent
