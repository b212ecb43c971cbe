// Starts the built agent as a process and reads what it prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "AgentProcess.hpp"
#include "TestSupport.hpp"
#include "agent/LaunchArguments.hpp"
#include "common/EventWaiter.hpp"
#include "common/ScopedEnvironment.hpp"

namespace fs = std::filesystem;
using testing_support::AgentHome;
using testing_support::AgentProcess;

namespace {
/// What a running process has mapped, as /proc lists it.
std::string mappedFiles(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    return {std::istreambuf_iterator<char>(maps), {}};
}
}  // namespace

TEST(AgentProcessTest, printsItsSettingWithoutCredentialsAndHaltsWithZeroOnTermination) {
    testing_support::TempDir home, cwd;
    home.write("mivora-agent");
    home.write("application.yml", "server:\n  port: 9000\n");
    home.write("log/mivora.log");
    testing_support::ScopedEnvironment environment(  // for the CPS facade
        "MIVORA_CPS_MODULE_PATH", "/usr/lib/softhsm/libsofthsm2.so");
    environment.unset("APILEC_SCENARIO");
    testing_support::installVitaleLibrary(home);  // for the Vitale one
    AgentProcess agent(
        {"mivora.agent.singleInstance=false", "-DMIVORA_HOME=" + home.path().string(),
         "-Dmvr.basic=s3cr3t-arg", "-Dhttp.proxyPassword=s3cr3t-proxy",
         "mvr://open?mivora.agent.sessionId=abc&mivora.agent.backend.auth.password=s3cr3t-url&"
         "cps.module.path=/tmp/evil.so&mivora.agent.maxScheduleDelay=2147483648"},
        cwd.path());
    // Started: the end request closes the application (during the start it halts at once).
    ASSERT_TRUE(agent.readUntil("splash screen hide")) << agent.output();
    EXPECT_EQ(agent.terminate(), 0);
    const auto& out = agent.output();
    const auto h = home.path().string();
    const std::string url =
        "mvr://open?mivora.agent.sessionId=abc&mivora.agent.backend.auth.password=****&"
        "cps.module.path=/tmp/evil.so&mivora.agent.maxScheduleDelay=2147483648";
    // The launch URL's warnings, printed before logging is set up, reach the log file too.
    const std::vector<std::string> warnings = {
        "Launch URL parameter refused: mivora.agent.backend.auth.password\n",
        "Launch URL parameter refused: cps.module.path\n",
        "Bad value for mivora.agent.maxScheduleDelay from the launch URL ignored: "
        "\"2147483648\" is not a 32-bit whole number\n"};
    std::vector<std::string> lines = {
        "args : mivora.agent.singleInstance=false, -DMIVORA_HOME=" + h +
            ", -Dmvr.basic=****, -Dhttp.proxyPassword=****, " + url + "\n",
        "System.setProperty mvr.basic : ****\n",
        "arg : -Dhttp.proxyPassword=****\n",
        "System.setProperty http.proxyPassword : ****\n",
        "launch with URL " + url + "\n",
        "System.setProperty mivora.agent.sessionId : abc\n",
        "current path : " + cwd.path().string() + "\n",
        "user dir : " + cwd.path().string() + "\n",
        "http.proxyHost : null\n",
        "spring.config.location :" + h + "/application.yml\n",
        "logging.file.name :" + h + "/log/mivora.log\n",
        "Multiple instance\n",
    };
    lines.insert(lines.end(), warnings.begin(), warnings.end());
    for (const auto& line : lines)
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n--- in ---\n" << out;
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
    EXPECT_EQ(out.find("PID actuel"), std::string::npos);
    // The entry's lookups write both candidate listings, before the start-up defaults print.
    const std::string listing = "Répertoire d'installation : ";
    EXPECT_EQ(out.find(listing, out.find(listing) + 1), out.rfind(listing)) << out;
    EXPECT_LT(out.rfind(listing), out.find("spring.config.location :")) << out;

    // The log file named by the start-up defaults ends with the close.
    std::ifstream file(home.path() / "log/mivora.log");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(text.find("Mivora - shutdown"), std::string::npos) << text;
    EXPECT_NE(text.find("unregisterPreviousTrayIcons()"), std::string::npos);
    EXPECT_TRUE(text.ends_with("Force Halt\n")) << text;
    EXPECT_EQ(text.find(listing), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    for (const auto& line : warnings) {
        EXPECT_EQ(out.find(line), out.rfind(line)) << "once on the console: " << line;
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- in ---\n" << text;
    }
}

// The usage and the version are printed by an agent that starts nothing: nothing else printed
// (no setting, no single-instance step), no file written, no port taken.
TEST(AgentProcessTest, helpAndVersionPrintAndEndWithZeroTouchingNothing) {
    std::ostringstream usage;
    mivora::agent::printUsage(usage);
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--help"}, usage.str()},
        {{"-h", "k=v"}, usage.str()},
        {{"--version"}, std::string("mivora-agent ") + MIVORA_VERSION + "\n"},
    };
    for (const auto& [request, printed] : cases) {
        SCOPED_TRACE(request.front());
        AgentHome h;
        const std::string installed = "server:\n  port: 0\ncps: \"${cps.module.path:}\"\n";
        h.home.write("application.yml", installed);
        h.home.write("log/mivora.log");
        auto args = request;
        for (const auto& a : h.arguments()) args.push_back(a);
        args.push_back("mvr://open?x=1");
        AgentProcess agent(args, h.cwd.path());
        EXPECT_EQ(agent.wait(), 0);
        EXPECT_EQ(agent.output(), printed);
        // The installed file's placeholders are still there and the log file is empty.
        std::ifstream file(h.home.path() / "application.yml");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), installed);
        EXPECT_EQ(fs::file_size(h.home.path() / "log/mivora.log"), 0u);
    }
}

TEST(AgentProcessTest, aStartThatFailsEndsWithStatusOne) {
    testing_support::TempDir home, cwd;
    home.write("mivora-agent");
    AgentProcess agent(
        {"mivora.agent.singleInstance=false", "-DMIVORA_HOME=" + home.path().string(),
         "spring.config.location=" + (home.path() / "missing.yml").string()},
        cwd.path());
    EXPECT_EQ(agent.wait(), 1);
    EXPECT_NE(agent.output().find("Application run failed: Configuration file not found"),
              std::string::npos)
        << agent.output();
    EXPECT_EQ(agent.output().find("Mivora - shutdown"), std::string::npos);
}

// Without a display the desktop toolkit's libraries are never mapped (memory and start time).
TEST(AgentProcessTest, headlessAgentMapsNoDesktopLibrary) {
    AgentHome h;
    AgentProcess agent(h.arguments(), h.cwd.path());
    ASSERT_TRUE(agent.readUntil("splash screen hide")) << agent.output();
    const auto text = mappedFiles(agent.pid());
    EXPECT_NE(text.find("libc.so"), std::string::npos) << text;
    EXPECT_EQ(text.find("libQt6"), std::string::npos) << text;
    EXPECT_EQ(text.find("libmivora-desktop-qt"), std::string::npos) << text;
    EXPECT_EQ(agent.terminate(), 0);
}

// A web page cannot stop the agent: a launch-URL value that would fail the start is dropped
// before anything else happens, and the agent runs.
TEST(AgentProcessTest, aLaunchUrlValueThatDoesNotReadIsIgnoredBeforeTheSingleInstanceStep) {
    AgentHome h;
    auto args = h.arguments();
    args.emplace_back(
        "mvr://open?mivora.agent.maxScheduleDelay=abc&server.port=-1&"
        "mivora.cps.pinProvider.systray=maybe");
    AgentProcess agent(args, h.cwd.path());
    ASSERT_TRUE(agent.readUntil("splash screen hide")) << agent.output();
    EXPECT_EQ(agent.terminate(), 0);
    const auto& out = agent.output();
    const auto stopStep = out.find("Multiple instance\n");
    ASSERT_NE(stopStep, std::string::npos) << out;
    for (const std::string line : {
             "Bad value for mivora.agent.maxScheduleDelay from the launch URL ignored: \"abc\" is "
             "not a whole number\n",
             "Bad value for server.port from the launch URL ignored: \"-1\" is not a port (1 to "
             "65535, or 0 for any)\n",
             "Bad value for mivora.cps.pinProvider.systray from the launch URL ignored: \"maybe\" "
             "is not a switch (true/false, on/off, yes/no, 1/0)\n",
         }) {
        const auto at = out.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n--- in ---\n" << out;
        EXPECT_LT(at, stopStep) << line;
    }
    EXPECT_EQ(out.find("Application run failed"), std::string::npos) << out;
}

// A display is there, but "java.awt.headless" set before the start keeps the agent headless.
TEST(AgentProcessTest, aHeadlessPropertySetBeforeTheStartKeepsTheDesktopToolkitOut) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"-Djava.awt.headless=true", false}, {std::nullopt, true}};
    for (const auto& [argument, toolkitLoaded] : cases) {
        SCOPED_TRACE(argument.value_or("<none>"));
        AgentHome h;
        // A display that the toolkit cannot open: it is loaded all the same.
        h.environment.set("DISPLAY", ":4711");
        auto args = h.arguments();
        if (argument) args.push_back(*argument);
        AgentProcess agent(args, h.cwd.path());
        ASSERT_TRUE(agent.readUntil("splash screen hide")) << agent.output();
        const auto text = mappedFiles(agent.pid());
        EXPECT_EQ(text.find("libmivora-desktop-qt") != std::string::npos, toolkitLoaded) << text;
        EXPECT_EQ(agent.terminate(), 0);
        // Told why.
        EXPECT_EQ(agent.output().find("The desktop is headless: java.awt.headless is true\n") !=
                      std::string::npos,
                  !toolkitLoaded)
            << agent.output();
    }
}

// An end request at any point of the start ends the agent with status 0: here the start waits
// in the Vitale library, reading a scenario that is a named pipe nobody writes to.
TEST(AgentProcessTest, anEndRequestDuringTheStartEndsTheAgentWithStatusZero) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        AgentHome h;
        const auto scenario = h.home.path() / "blocking-scenario.json";
        ASSERT_EQ(::mkfifo(scenario.c_str(), 0600), 0);
        h.environment.set("APILEC_SCENARIO", scenario.string());
        AgentProcess agent(h.arguments(), h.cwd.path());
        // Opening the pipe for writing succeeds once the library has opened it for reading.
        int writer = -1;
        ASSERT_TRUE(testing_support::eventually(
            [&] { return (writer = ::open(scenario.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; },
            std::chrono::seconds(30)))
            << agent.output();
        EXPECT_EQ(::kill(agent.pid(), signal), 0);
        ASSERT_TRUE(testing_support::eventually(
            [&] {
                siginfo_t info{};
                return ::waitid(P_PID, static_cast<id_t>(agent.pid()), &info,
                                WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == agent.pid();
            },
            std::chrono::seconds(30)))
            << "the end request was not taken during the start";
        EXPECT_EQ(agent.wait(), 0) << agent.output();
        ::close(writer);
        EXPECT_EQ(agent.output().find("splash screen hide"), std::string::npos) << agent.output();
    }
}
