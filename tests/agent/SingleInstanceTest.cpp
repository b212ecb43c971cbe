#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "agent/SingleInstance.hpp"
#include "common/TempDir.hpp"

extern char** environ;

using namespace mivora::agent;

namespace {
constexpr uid_t kUser = 1000, kOtherUser = 1001;

// A process table laid out as /proc has it: {pid}/status with the name and the four user ids.
struct FakeTable {
    void add(long long pid, const std::string& name, uid_t realUser, uid_t effectiveUser) const {
        dir.write(std::to_string(pid) + "/status",
                  "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nPid:\t" +
                      std::to_string(pid) + "\nUid:\t" + std::to_string(realUser) + "\t" +
                      std::to_string(effectiveUser) + "\t" + std::to_string(effectiveUser) + "\t" +
                      std::to_string(effectiveUser) + "\nGid:\t0\t0\t0\t0\n");
    }
    void add(long long pid, const std::string& name, uid_t user) const {
        add(pid, name, user, user);
    }
    [[nodiscard]] ProcessTable table(uid_t user) const { return {dir.path(), user}; }
    testing_support::TempDir dir;
};

// A child process that sleeps until it is signalled, started as `program` (a link's name is the
// process's name).
class Sleeper {
  public:
    explicit Sleeper(const std::string& program = "/bin/sleep") {
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("600"),
                                nullptr};
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    }
    ~Sleeper() {
        if (!ended_) (void)endedBy(SIGTERM);
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    [[nodiscard]] pid_t pid() const { return pid_; }
    /// Sends the signal (nothing when 0) and gives the signal that ended the process: a signal
    /// sent before wins over this one.
    int endedBy(int signal) {
        if (signal != 0) ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ended_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    bool ended_ = false;
};
}  // namespace

TEST(SingleInstance, findsTheOtherAgentsOfItsOwnUserAlone) {
    FakeTable fake;
    fake.add(100, "mivora-agent", kUser);     // "mivora" and "mivora-agent"
    fake.add(101, "Mivora - JAgent", kUser);  // blanks inside the name, any case
    fake.add(102, "mivora-agent", kOtherUser);
    fake.add(103, "mivora-agent", kOtherUser, kUser);  // another user's, run with our ids
    fake.add(104, "bash", kUser);
    fake.add(200, "mivora-agent", kUser);  // own process
    fake.add(300, "mivora", kUser);        // parent
    fake.dir.write("105/environ");         // ended: no status
    fake.dir.write("106/status", "Name:\tmivora\n");
    fake.dir.write("self/status", "Name:\tmivora\nUid:\t1000\t1000\t1000\t1000\n");
    EXPECT_EQ(findOtherAgents(fake.table(kUser), 200, 300),
              (std::vector<AgentProcess>{{100, "mivora-agent"},
                                         {100, "mivora-agent"},
                                         {101, "Mivora - JAgent"},
                                         {101, "Mivora - JAgent"}}));
    // A process is its real user's.
    EXPECT_EQ(findOtherAgents(fake.table(kOtherUser), 200, 300),
              (std::vector<AgentProcess>{{102, "mivora-agent"},
                                         {102, "mivora-agent"},
                                         {103, "mivora-agent"},
                                         {103, "mivora-agent"}}));
}

TEST(SingleInstance, readsTheSystemsProcessTableForItsOwnUser) {
    testing_support::TempDir dir;
    const auto program = dir.path() / "mivora-probe";
    std::filesystem::create_symlink("/bin/sleep", program);
    Sleeper probe(program.string());
    // posix_spawn returns once the program runs: its name is in place.
    const auto holds = [&](uid_t user) {
        auto found = findOtherAgents({"/proc", user}, ::getpid(), ::getppid());
        return std::ranges::count(found, AgentProcess{probe.pid(), "mivora-probe"}) == 1;
    };
    EXPECT_TRUE(holds(::getuid()));
    EXPECT_FALSE(holds(::getuid() + 1));
}

TEST(SingleInstance, isLongAcceptsSigned64BitDecimalsOnly) {
    struct Case {
        const char* text;
        bool expected;
    };
    for (const auto& c :
         {Case{"0", true}, Case{"-12", true}, Case{"+12", true}, Case{"9223372036854775807", true},
          Case{"9223372036854775808", false}, Case{"", false}, Case{"+", false}, Case{"12a", false},
          Case{" 1", false}, Case{"+-1", false}})
        EXPECT_EQ(isLong(c.text), c.expected) << c.text;
}

// Real processes stand behind the table's entries: only the own user's agent gets SIGKILL.
TEST(SingleInstance, stopsOtherAgentsOfItsOwnUserAndNobodyElse) {
    Sleeper agent, othersAgent, shell;
    FakeTable fake;
    fake.add(agent.pid(), "mivora-agent", kUser);
    fake.add(othersAgent.pid(), "mivora-agent", kOtherUser);
    fake.add(shell.pid(), "bash", kUser);
    fake.add(::getpid(), "mivora-agent", kUser);
    std::ostringstream out;
    stopRunningProcess(out, fake.table(kUser));
    EXPECT_EQ(agent.endedBy(0), SIGKILL);
    EXPECT_EQ(othersAgent.endedBy(SIGTERM), SIGTERM);
    EXPECT_EQ(shell.endedBy(SIGTERM), SIGTERM);
    const auto text = out.str();
    EXPECT_TRUE(text.starts_with("PID actuel : " + std::to_string(::getpid()) + "\nOS: linux\n"))
        << text;
    const auto line =
        "Arrêt d'une autre instance (PID: " + std::to_string(agent.pid()) + ") mivora-agent\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(std::to_string(othersAgent.pid()) + ")"), std::string::npos) << text;
    EXPECT_EQ(text.find(std::to_string(::getpid()) + ")"), std::string::npos) << text;
}

TEST(SingleInstance, aTableThatCannotBeReadIsPrintedAndTheStartGoesOn) {
    std::ostringstream out;
    stopRunningProcess(out, {"/nonexistent/proc", ::getuid()});
    EXPECT_NE(out.str().find("Tentative d'arret de Mivora: "), std::string::npos) << out.str();
}
