#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agent/SingleInstance.hpp"
#include "common/EventWaiter.hpp"
#include "common/ScopedEnvironment.hpp"
#include "common/TempDir.hpp"

using namespace mivora::agent;

TEST(SingleInstance, findsOtherAgentsButNeverItselfOrItsParent) {
    const std::vector<std::string> ps = {
        "    PID COMMAND\n",
        "      1 systemd\n",
        "    100 mivora-agent\n",     // "mivora" and "mivora-agent"
        "    101 Mivora - JAgent\n",  // blanks inside the command
        "    200 mivora-agent\n",     // own process
        "    300 mivora\n",           // parent
        "   abc mivora\n",
        "\n",
        "PID mivora\n",
        "    400\n",
        "    401 bash\n",
    };
    EXPECT_EQ(findOtherAgents(ps, 200, 300), (std::vector<AgentProcess>{{100, "mivora-agent"},
                                                                        {100, "mivora-agent"},
                                                                        {101, "Mivora - JAgent"},
                                                                        {101, "Mivora - JAgent"}}));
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

namespace {
// "ps" and "kill" stand-ins on PATH: ps lists this test's process (the script's parent), a
// pretend agent and a shell; kill records its arguments.
class FakeProcessTools : public ::testing::Test {
  protected:
    void SetUp() override {
        auto ps = dir.write("ps",
                            "#!/bin/sh\necho '    PID COMMAND'\necho \"  $PPID mivora-agent\"\n"
                            "echo ' 4242 mivora-agent'\necho ' 4343 bash'\n");
        auto kill = dir.write(
            "kill", "#!/bin/sh\necho \"$@\" >> '" + (dir.path() / "kills").string() + "'\n");
        std::filesystem::permissions(ps, std::filesystem::perms::owner_all);
        std::filesystem::permissions(kill, std::filesystem::perms::owner_all);
    }

    std::vector<std::string> kills() const {
        std::vector<std::string> lines;
        std::ifstream in(dir.path() / "kills");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    testing_support::TempDir dir;
    testing_support::ScopedEnvironment environment;
};
}  // namespace

TEST_F(FakeProcessTools, stopsOtherAgentsWithKillAndNeverItself) {
    environment.set("PATH", dir.path().string());
    std::ostringstream out;
    stopRunningProcess(out);
    // The kills are not awaited by the agent and tell nothing: watch their file.
    EXPECT_TRUE(testing_support::eventually([&] { return kills().size() >= 2; }));
    EXPECT_EQ(kills(), (std::vector<std::string>{"-9 4242", "-9 4242"}));
    const auto text = out.str();
    EXPECT_TRUE(text.starts_with("PID actuel : " + std::to_string(::getpid()) + "\nOS: linux\n"))
        << text;
    EXPECT_NE(text.find("Arrêt d'une autre instance (PID: 4242) mivora-agent\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find(std::to_string(::getpid()) + ")"), std::string::npos) << text;
}

TEST_F(FakeProcessTools, aMissingListerIsPrintedAndTheStartGoesOn) {
    environment.set("PATH", (dir.path() / "none").string());
    std::ostringstream out;
    stopRunningProcess(out);
    EXPECT_NE(out.str().find("Tentative d'arret de Mivora: ps: "), std::string::npos) << out.str();
}
