#include <gtest/gtest.h>

#include "agent/SingleInstance.hpp"

using namespace mivora::agent;

TEST(SingleInstance, findsOtherAgentsButNeverItselfOrItsParent) {
    const std::vector<std::string> ps = {
        "    PID COMMAND\n",
        "      1 systemd\n",
        "    100 mivora-agent\n",    // "mivora" and "mivora-agent"
        "    101 Mivora - JAgent\n",  // blanks inside the command
        "    200 mivora-agent\n",    // own process
        "    300 mivora\n",          // parent
        "   abc mivora\n",
        "\n",
        "PID mivora\n",
        "    400\n",
        "    401 bash\n",
    };
    EXPECT_EQ(findOtherAgents(ps, 200, 300),
              (std::vector<AgentProcess>{{100, "mivora-agent"}, {100, "mivora-agent"}, {101, "Mivora - JAgent"},
                                         {101, "Mivora - JAgent"}}));
}

TEST(SingleInstance, isLongAcceptsSigned64BitDecimalsOnly) {
    struct Case {
        const char* text;
        bool expected;
    };
    for (const auto& c : {Case{"0", true}, Case{"-12", true}, Case{"+12", true}, Case{"9223372036854775807", true},
                          Case{"9223372036854775808", false}, Case{"", false}, Case{"+", false}, Case{"12a", false},
                          Case{" 1", false}, Case{"+-1", false}})
        EXPECT_EQ(isLong(c.text), c.expected) << c.text;
}
