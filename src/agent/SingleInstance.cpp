/*
 * Ends other running copies of the agent by matching process names and users in the process table
 * and sending SIGKILL. stopRunningProcess gets the candidates from findOtherAgents, which reads
 * their status files through readStatus, and hands them one by one to stop. stop reads the status
 * file a second time before it signals, because a process id may have changed hands since the
 * listing. A process that ends in between drops out without an error.
 */
#include "agent/SingleInstance.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fstream>
#include <optional>

#include "support/SystemProperties.hpp"
#include "support/Text.hpp"

namespace mivora::agent {

namespace fs = std::filesystem;

namespace {
// Searched for inside the lowered process name, so an entry must itself be lower case. Linux keeps
// 15 characters of a program's name: "mivora - jagent" just fits, and a longer entry would not
// match.
constexpr std::array<std::string_view, 4> kAgentNames = {"mivora", "mivora-agent", "mivora-jagent",
                                                         "mivora - jagent"};

struct ProcessStatus {
    std::string name;
    uid_t user = 0;
};

// A process's name and real user from its status file; nothing once it has ended.
std::optional<ProcessStatus> readStatus(const fs::path& file) {
    std::ifstream in(file);
    std::optional<std::string> name;
    std::optional<uid_t> user;
    for (std::string line; std::getline(in, line);) {
        std::string_view field(line);
        if (field.starts_with("Name:")) {
            field.remove_prefix(5);
            if (field.starts_with('\t')) field.remove_prefix(1);
            name = std::string(field);
        } else if (field.starts_with("Uid:")) {
            field = support::trimBlanks(field.substr(4));
            uid_t id = 0;
            // The line holds several ids, and from_chars stops at the first non-digit: "1000 1001
            // 1001 1001" yields 1000, the real user.
            if (auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), id);
                ec == std::errc())
                user = id;
        }
    }
    if (!name || !user) return std::nullopt;
    return ProcessStatus{std::move(*name), *user};
}

fs::path statusFile(const ProcessTable& table, long long pid) {
    return table.root / std::to_string(pid) / "status";
}

// SIGKILL, once the process behind the id is known to be the one found: an id that another
// program (another user's, say) took meanwhile is left alone.
void stop(const ProcessTable& table, const AgentProcess& agent) {
    const auto pid = static_cast<pid_t>(agent.pid);
    // Through syscall: the C library's wrappers are not declared for C++ everywhere.
    const auto handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0) {
        if (errno == ENOSYS) ::kill(pid, SIGKILL);  // a system without process handles
        return;                                     // else ended meanwhile
    }
    // Read after the handle is open, not before: the handle stays bound to one process, so an id
    // reused later cannot redirect the signal.
    const auto status = readStatus(statusFile(table, agent.pid));
    if (status && status->user == table.user && status->name == agent.command)
        (void)::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
    ::close(handle);
}
}  // namespace

bool isLong(std::string_view s) {
    // from_chars takes a minus but no plus, so one plus is skipped: "+5" passes as "5", while
    // "+-5", "++5" and a lone "+" fail.
    if (s.starts_with('+') && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

std::vector<AgentProcess> findOtherAgents(const ProcessTable& table, long long ownPid,
                                          long long parentPid) {
    std::vector<AgentProcess> found;
    std::error_code ec;
    // Opening the directory throws on failure, but a failure while advancing only sets ec and ends
    // the loop, which keeps the entries found so far.
    for (fs::directory_iterator it(table.root), end; !ec && it != end; it.increment(ec)) {
        const auto id = it->path().filename().string();
        if (!isLong(id)) continue;  // "self", "sys" and the like
        long long pid = 0;
        std::from_chars(id.data() + (id.front() == '+'), id.data() + id.size(), pid);
        if (pid == ownPid || pid == parentPid) continue;
        const auto status = readStatus(statusFile(table, pid));
        if (!status || status->user != table.user) continue;
        const auto lowered = support::toLower(status->name);
        for (auto name : kAgentNames) {
            // No break after a match: "mivora-agent" also holds "mivora", so that process gives
            // two entries with the same pid.
            if (lowered.find(name) != std::string::npos) found.push_back({pid, status->name});
        }
    }
    // Directory order is unspecified, hence the sort by pid; being stable, it keeps one pid's
    // entries in kAgentNames order.
    std::ranges::stable_sort(found, {}, &AgentProcess::pid);
    return found;
}

void stopRunningProcess(std::ostream& out, const ProcessTable& table) {
    const long long own = ::getpid();
    out << "PID actuel : " << own << '\n';
    out << "OS: "
        << support::escapeControl(support::toLower(
               support::SystemProperties::instance().get("os.name").value_or("null")))
        << '\n';
    try {
        for (const auto& agent : findOtherAgents(table, own, ::getppid())) {
            out << "Arrêt d'une autre instance (PID: " << agent.pid << ") "
                << support::escapeControl(agent.command) << '\n';
            stop(table, agent);
        }
    } catch (const std::exception& e) {
        out << "Tentative d'arret de Mivora: " << support::escapeControl(e.what()) << '\n';
    }
    out.flush();
}

}  // namespace mivora::agent
