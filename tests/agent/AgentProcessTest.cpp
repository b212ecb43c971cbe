// Starts the built agent as a process and reads what it prints.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "AgentProcess.hpp"
#include "TestSupport.hpp"
#include "agent/LaunchArguments.hpp"
#include "common/EventWaiter.hpp"
#include "common/ScopedEnvironment.hpp"
#include "link/LinkFixtures.hpp"
#include "peers/TestBackend.hpp"
#include "support/Encoding.hpp"
#include "support/StartSettings.hpp"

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

// A mistyped option is answered before anything happens: nothing printed of a start, no file
// written; an argument without "-" is still ignored and the agent starts.
TEST(AgentProcessTest, anUnknownOptionEndsWithStatusTwoTouchingNothing) {
    std::ostringstream usage;
    mivora::agent::printUsage(usage);
    for (const std::string option : {"-v", "--versoin", "-Dverbose"}) {
        SCOPED_TRACE(option);
        AgentHome h;
        const std::string installed = "server:\n  port: 0\ncps: \"${cps.module.path:}\"\n";
        h.home.write("application.yml", installed);
        h.home.write("log/mivora.log");
        auto args = h.arguments();
        args.push_back(option);
        AgentProcess agent(args, h.cwd.path());
        EXPECT_EQ(agent.wait(), 2);
        EXPECT_EQ(agent.output(), "mivora-agent: unknown option " + option + "\n" + usage.str());
        std::ifstream file(h.home.path() / "application.yml");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), installed);
        EXPECT_EQ(fs::file_size(h.home.path() / "log/mivora.log"), 0u);
    }
    AgentHome h;
    auto args = h.arguments();
    args.emplace_back("verbose");
    AgentProcess agent(args, h.cwd.path());
    ASSERT_TRUE(agent.readUntil("splash screen hide")) << agent.output();
    EXPECT_EQ(agent.terminate(), 0);
}

// A folder named by MIVORA_HOME without the executable is no installation folder, even beside a
// configuration file, and the executable's own folder (a marker there) is none either: the agent
// says how to name the folder and takes the current one, with its configuration.
TEST(AgentProcessTest, aNamedFolderWithoutTheExecutableGivesTheCurrentFolderAndTheHint) {
    testing_support::TempDir named, cwd;
    named.write("application.yml", "server:\n  port: 0\n");
    named.write("log/mivora.log");
    cwd.write("application.yml", "server:\n  port: 0\n");
    ASSERT_TRUE(fs::exists(fs::path(AGENT_EXECUTABLE).parent_path() / "mivora-agent"));
    testing_support::ScopedEnvironment environment("MIVORA_CPS_MODULE_PATH",
                                                   "/usr/lib/softhsm/libsofthsm2.so");
    environment.unset("DISPLAY");
    environment.unset("WAYLAND_DISPLAY");
    environment.unset("install4j.installationDir");
    AgentProcess agent(
        {"mivora.agent.singleInstance=false", "-DMIVORA_HOME=" + named.path().string()},
        cwd.path());
    ASSERT_TRUE(agent.readUntil("logging.file.name :")) << agent.output();
    agent.terminate();
    const auto& out = agent.output();
    EXPECT_NE(out.find("System property MIVORA_HOME : " + named.path().string() + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Le dossier racine de la mivora n'a pas été détecté, vous devez le spécifié "
                       "avec -DMIVORA_HOME=xxx \n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("spring.config.location :" + cwd.path().string() + "/application.yml\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("logging.file.name :null\n"), std::string::npos) << out;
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

// No launch URL stops the agent: every key it reads at start, set from the launch URL to a text,
// a negative number, a number beyond every integer and the largest 64-bit one, on the build that
// ends at the first undefined behaviour.
TEST(AgentProcessTest, noLaunchUrlValueOfAKeyReadAtStartFailsTheStart) {
    for (const std::string value : {"abc", "-1", "1e30", "9223372036854775807"}) {
        SCOPED_TRACE(value);
        AgentHome h;
        std::string url = "mvr://open?";
        for (const auto& setting : mivora::support::kStartSettings)
            url += std::string(setting.key) + "=" + value + "&";
        auto args = h.arguments();
        args.push_back(url);
        AgentProcess agent(args, h.cwd.path());
        ASSERT_TRUE(agent.readUntil("splash screen hide")) << agent.output();
        EXPECT_EQ(agent.terminate(), 0) << agent.output();
        const auto& out = agent.output();
        EXPECT_EQ(out.find("Application run failed"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    }
}

namespace {
// Where the text holds a character a terminal or a viewer shows otherwise than as it stands: a
// control other than the line break and the tab (of the agent's own lines), a byte of no
// well-formed UTF-8 character, a line or paragraph separator, a bidirectional control.
std::optional<std::size_t> shownOtherwise(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto c = mivora::support::firstUtf8Char(text.substr(at));
        if (!c) return at;
        const char32_t p = c->codePoint;
        if ((p < 0x20 && p != '\n' && p != '\t') || (p >= 0x7F && p <= 0x9F) || p == 0x061C ||
            p == 0x200E || p == 0x200F || (p >= 0x2028 && p <= 0x202E) ||
            (p >= 0x2066 && p <= 0x2069))
            return at;
        at += c->length;
    }
    return std::nullopt;
}
}  // namespace

// What an argument, a launch URL, a property or a folder's name holds is printed and logged so
// that a terminal shows every byte as it is: escaped where it would be shown otherwise.
TEST(AgentProcessTest, everyPrintedAndLoggedLineShowsItsBytesAsTheyAre) {
    const std::pair<const char*, const char*> cases[] = {
        {"\xff\xfe", "\\xff\\xfe"},  {"\xc0\x80", "\\xc0\\x80"},
        {"\xe2\x80\xa8", "\\u2028"}, {"\xe2\x80\xa9", "\\u2029"},
        {"\xe2\x80\xae", "\\u202e"}, {"\xe2\x81\xa6", "\\u2066"},
        {"\xe2\x81\xa9", "\\u2069"}, {"\x1b[2J\xc2\x9b", "\\x1b[2J\\u009b"},
    };
    for (const auto& [raw, escaped] : cases) {
        SCOPED_TRACE(escaped);
        AgentHome h;
        h.home.write("log/mivora.log");
        const std::string s = raw;
        // Started from a folder whose name holds it too.
        const auto folder = h.cwd.path() / ("in" + s);
        fs::create_directory(folder);
        auto args = h.arguments();
        args.insert(args.end(), {"-Dmivora.agent.sessionId=id" + s, "-Djava.home=/j" + s,
                                 "-Dhttp.proxyPort=8" + s, "-Dx" + s + "=v",
                                 "mvr://open?y" + s + "=v&mivora.vitale.a" + s + "Path=p"});
        AgentProcess agent(args, folder);
        ASSERT_TRUE(agent.readUntil("splash screen hide")) << agent.output();
        EXPECT_EQ(agent.terminate(), 0);
        std::ifstream file(h.home.path() / "log/mivora.log");
        const std::string log((std::istreambuf_iterator<char>(file)), {});
        for (const auto& [name, text] : {std::pair{"output", agent.output()}, {"log", log}}) {
            SCOPED_TRACE(name);
            const auto at = shownOtherwise(text);
            EXPECT_FALSE(at) << text.substr(*at - std::min<std::size_t>(*at, 80), 120);
            EXPECT_NE(text.find(escaped), std::string::npos) << text;
        }
        // Each way in printed escaped.
        const std::string e = escaped;
        const std::vector<std::string> printed = {
            "current path : " + (h.cwd.path() / "in").string() + e,
            "Current dir : " + (h.cwd.path() / "in").string() + e,
            "System.setProperty mivora.agent.sessionId : id" + e, "http.proxyPort : 8" + e,
            "System.setProperty x" + e + " : v"};
        for (const auto& line : printed)
            EXPECT_NE(agent.output().find(line), std::string::npos) << line << "\n"
                                                                    << agent.output();
        std::vector<std::string> logged = {"java.home : /j" + e};
        // A line separator makes the URL no launch URL.
        if (mivora::agent::isLaunchUrl(args.back()))
            logged.push_back("Launch URL parameter refused: mivora.vitale.a" + e + "Path");
        for (const auto& line : logged)
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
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

namespace {

constexpr const char* kLinkSessionId = "5c1e5d7e-1b5c-4c9e-9d55-0a4f0b8a6e21";

/// A started agent linked to a test backend, its local endpoint on a port it chose; started
/// through `launcher` (a program and its arguments, the agent's command line after them) when
/// one is named.
struct LinkedAgent {
    explicit LinkedAgent(AgentHome& home, std::vector<std::string> extra = {},
                         peers::TestBackendOptions options = {},
                         std::vector<std::string> launcher = {})
        : backend(std::move(options)) {
        auto args = home.arguments();
        args.push_back("-Dmivora.agent.backend.baseUrl=" + backend.url());
        args.push_back(std::string("-Dmivora.agent.sessionId=") + kLinkSessionId);
        args.insert(args.end(), extra.begin(), extra.end());
        if (launcher.empty()) {
            agent.emplace(args, home.cwd.path());
        } else {
            args.insert(args.begin(), AGENT_EXECUTABLE);
            args.insert(args.begin(), launcher.begin() + 1, launcher.end());
            agent.emplace(args, home.cwd.path(), launcher.front());
        }
        const std::string shown = "Local endpoint on 127.0.0.1:";
        EXPECT_TRUE(agent->readUntil(shown)) << agent->output();
        const auto at = agent->output().find(shown);
        if (at != std::string::npos) port = std::stoi(agent->output().substr(at + shown.size()));
        EXPECT_TRUE(backend.waitConnections(1, std::chrono::seconds(30))) << agent->output();
    }

    /// Sends a command on /topic/{topic}/id and waits for its answer, the n-th on that topic.
    boost::json::object ask(const std::string& topic, const std::string& body, std::size_t nth) {
        const std::string id = kLinkSessionId;
        backend.sendMessage("/topic/" + topic + "/" + id, body);
        auto frame = backend.waitFrame(
            [&](const peers::PeerFrame& f) {
                return f.command == "SEND" &&
                       f.headers.at("destination") == "/messages/" + topic + "/" + id;
            },
            std::chrono::seconds(30), nth);
        return frame ? boost::json::parse(frame->body).as_object() : boost::json::object{};
    }

    peers::TestBackend backend;
    std::optional<AgentProcess> agent;
    int port = 0;
};

/// A client socket to the agent's local endpoint; closed when it goes.
struct Client {
    explicit Client(int port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~Client() {
        if (fd >= 0) ::close(fd);
    }
    Client(Client&& other) noexcept : fd(std::exchange(other.fd, -1)), connected(other.connected) {}
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client& operator=(Client&&) = delete;

    /// Sends it all, or as much as the agent takes before it closes the connection.
    bool send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    /// What the agent sends until it closes (at most 30 s).
    [[nodiscard]] std::string readAll() const {
        const timeval bound{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

    int fd;
    bool connected;
};

std::string getSessionId(int port) {
    Client c(port);
    c.send("GET /mvr-agent/sessionId HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    return c.readAll();
}

/// A line of /proc/{pid}/status, in KiB.
long statusKiB(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    return -1;
}

}  // namespace

// Under a descriptor limit, neither 1 100 requests left half-sent nor 300 connections each
// sending a 1 MB body keep the link from reconnecting or a request from its answer, and the
// bodies are not taken in. At 1 024 the cap on connections keeps descriptors free; at 72, less
// than the agent's own dozen and the cap together, the descriptors kept in reserve do.
TEST(AgentProcessTest, floodsOfTheLocalEndpointLeaveTheLinkAndARequestTheirDue) {
    for (const rlim_t limit : {rlim_t{1024}, rlim_t{72}}) {
        SCOPED_TRACE(limit);
        AgentHome home;
        LinkedAgent linked(home);
        ASSERT_GT(linked.port, 0);
        const rlimit low{limit, limit};
        ASSERT_EQ(::prlimit(linked.agent->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
        const std::string answered = std::string("\r\n\r\n") + kLinkSessionId;
        ASSERT_TRUE(getSessionId(linked.port).ends_with(answered));

        {
            std::vector<Client> halfSent;
            for (int i = 0; i < 1100; ++i) {
                Client c(linked.port);
                ASSERT_TRUE(c.connected) << i;
                c.send("GET /mvr-agent/sessionId HTTP/1.1\r\nHost: localhost\r\n");
                halfSent.push_back(std::move(c));
            }
            linked.backend.closeAbruptly();
            EXPECT_TRUE(linked.backend.waitConnections(2, std::chrono::seconds(20)))
                << "the link reconnects while 1 100 requests are held half-sent";
            EXPECT_TRUE(getSessionId(linked.port).ends_with(answered))
                << "and a request is answered";
        }

        // The peak of the agent's memory from here on, against what it uses now.
        std::ofstream("/proc/" + std::to_string(linked.agent->pid()) + "/clear_refs") << "5";
        const long before = statusKiB(linked.agent->pid(), "VmRSS");
        {
            const std::string body(1024 * 1024, 'x');
            std::vector<Client> posts;
            for (int i = 0; i < 300; ++i) {
                Client c(linked.port);
                ASSERT_TRUE(c.connected) << i;
                c.send(
                    "POST /mvr-agent/sessionId HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                    "text/plain\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n");
                posts.push_back(std::move(c));
            }
            for (const auto& c : posts) (void)c.send(body);
            linked.backend.closeAbruptly();
            EXPECT_TRUE(linked.backend.waitConnections(3, std::chrono::seconds(20)))
                << "the link reconnects while 300 bodies of 1 MB are sent";
            EXPECT_TRUE(getSessionId(linked.port).ends_with(answered))
                << "and a request is answered";
        }
        const long peak = statusKiB(linked.agent->pid(), "VmHWM");
        std::cout << "descriptor limit " << limit << ", agent memory: " << before / 1024
                  << " MiB before the bodies, peak " << peak / 1024
                  << " MiB while they were sent\n";
        RecordProperty("rssGrowthKiB" + std::to_string(limit), static_cast<int>(peak - before));
        EXPECT_LT(peak - before, 30 * 1024) << "the bodies were taken in";

        EXPECT_EQ(linked.agent->terminate(), 0);
        EXPECT_EQ(linked.agent->output().find("Too many open files"), std::string::npos)
            << linked.agent->output();
    }
}

namespace {

/// How often each needle occurs in what a core of the process would hold: every readable
/// mapping but those marked not to be dumped (a sanitizer's shadow is), read while it is
/// stopped. (gdb's gcore also writes the inaccessible reserves of a sanitizer build: terabytes.)
std::vector<std::size_t> occurrencesInMemory(pid_t pid, const std::vector<std::string>& needles) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::vector<std::size_t> counts(needles.size());
    if (::kill(pid, SIGSTOP) != 0) return counts;
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT);
    struct Region {
        std::uint64_t from, to;
        bool readable;
    };
    std::vector<Region> regions;
    std::ifstream smaps(proc + "/smaps");
    for (std::string line; std::getline(smaps, line);) {
        std::uint64_t from = 0, to = 0;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s", &from, &to, perms) == 3) {
            regions.push_back({from, to, perms[0] == 'r'});
        } else if (line.starts_with("VmFlags:") && !regions.empty() &&
                   (" " + line + " ").find(" dd ") != std::string::npos) {
            regions.back().readable = false;
        }
    }
    const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t longest = 0;
    for (const auto& n : needles) longest = std::max(longest, n.size());
    std::vector<char> chunk(std::size_t{1} << 20);
    for (const auto& r : regions) {
        if (!r.readable || mem < 0) continue;
        std::string window;  // the end of the last chunk, where a match may begin
        for (std::uint64_t at = r.from; at < r.to;) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), r.to - at));
            const auto got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
            if (got <= 0) break;  // an area the kernel does not let be read ([vvar] and such)
            const std::size_t kept = window.size();
            window.append(chunk.data(), static_cast<std::size_t>(got));
            for (std::size_t i = 0; i < needles.size(); ++i)
                for (auto hit = window.find(needles[i]); hit != std::string::npos;
                     hit = window.find(needles[i], hit + 1))
                    // Counted once: a hit wholly in the kept end was counted with its chunk.
                    if (hit + needles[i].size() > kept) ++counts[i];
            window.erase(0, window.size() - std::min(window.size(), longest - 1));
            at += static_cast<std::uint64_t>(got);
        }
    }
    if (mem >= 0) ::close(mem);
    ::kill(pid, SIGCONT);
    return counts;
}

std::string utf16(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

}  // namespace

// The backend's PIN, once used for CPS_LOGIN and VITALE_LOGIN and followed by one short command,
// stays only where the two card sides keep it (the token layer for its session restores, the
// Vitale side for its next CPS control): the link's buffers, the frames, the parsed requests
// and their traces keep no copy.
TEST(AgentProcessTest, theBackendsPinStaysOnlyWhereTheCardsKeepIt) {
    const std::string pin = "58213947";
    linktest::TestCa ca;
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss" : "ws");
        AgentHome home;
        // A card whose PIN is the backend's.
        testing_support::TempDir token;
        token.write("tokens/.keep");
        const auto conf = token.write(
            "softhsm2.conf", "directories.tokendir = " + (token.path() / "tokens").string() +
                                 "\nobjectstore.backend = file\nlog.level = ERROR\n");
        home.environment.set("SOFTHSM2_CONF", conf.string()).set("SSL_CERT_FILE", ca.caFile);
        ASSERT_EQ(std::system(("softhsm2-util --init-token --free --label CPS --so-pin 12345678 "
                               "--pin " +
                               pin + " >/dev/null")
                                  .c_str()),
                  0);
        peers::TestBackendOptions options;
        if (secure) {
            options.certFile = ca.certFile;
            options.keyFile = ca.keyFile;
        }
        LinkedAgent linked(home, {"-Dlogging.level.root=debug"}, options);

        EXPECT_EQ(linked.ask("cps", R"({"command":"CPS_LOGIN","pin":")" + pin + R"("})", 1)
                      .at("booleanValue"),
                  true);
        EXPECT_EQ(linked.ask("vitale", R"({"command":"VITALE_LOGIN","pin":")" + pin + R"("})", 1)
                      .at("booleanValue"),
                  true);
        // Scanned after one short command: the buffers it was read into still hold what
        // it did not overwrite of the logins, unless they were wiped.
        ASSERT_TRUE(
            linked.ask("cps", R"({"command":"CPS_IS_LOGGED"})", 2).contains("agentSessionId"));

        const auto counts =
            occurrencesInMemory(linked.agent->pid(), {pin, utf16(pin), R"("pin":")" + pin});
        ASSERT_EQ(counts.size(), 3u);
        const auto ascii = counts[0], wide = counts[1], body = counts[2];
        std::cout << (secure ? "wss" : "ws") << ", PIN copies in the agent's memory: " << ascii
                  << " ASCII, " << wide << " UTF-16, " << body << " in a request's text\n";
        RecordProperty(secure ? "wssPinAscii" : "wsPinAscii", static_cast<int>(ascii));
        RecordProperty(secure ? "wssPinInBody" : "wsPinInBody", static_cast<int>(body));
        EXPECT_EQ(body, 0u);
        EXPECT_EQ(wide, 0u);
        EXPECT_EQ(ascii, 2u) << "the token layer's and the Vitale side's kept copies, no other";
        EXPECT_EQ(linked.agent->terminate(), 0);
    }
}

// As a person runs it on a root-owned installation: the agent as "nobody", the settings file's
// folder root's own (0755). With two readers the first detection rewrites the file: one the
// person may write is brought in step and the Vitale commands work; one they may not is left as
// it was, the commands answer KO and the log names the file, the user and what to change.
TEST(AgentProcessTest, anOrdinaryUserKeepsTheVitaleSettingsFileInStepWhereTheFileAllows) {
    constexpr const char* kNobody = "65534";
    const std::string before =
        "[LECTEUR]\r\nMode=FLIP_FLOP\r\nRessource_Vitale=\r\nRessource_CPS=\r\n";
    struct Case {
        const char* what;
        fs::perms mode;
        bool writable;
    };
    for (const Case& c : {Case{"file writable by every user", fs::perms(0666), true},
                          Case{"file read-only for the user", fs::perms(0644), false}}) {
        SCOPED_TRACE(c.what);
        AgentHome home;
        // The person's home: their log file, and a token store of theirs for the CPS module.
        testing_support::TempDir own;
        own.write("tokens/.keep");
        const auto conf = own.write(
            "softhsm2.conf",
            "directories.tokendir = " + (own.path() / "tokens").string() + "\nlog.level = ERROR\n");
        for (const auto& entry : fs::recursive_directory_iterator(own.path()))
            ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(own.path().c_str(), 65534, 65534), 0);
        home.environment.set("HOME", own.path().string())
            .unset("XDG_STATE_HOME")
            .set("SOFTHSM2_CONF", conf.string());
        fs::permissions(home.home.path(), fs::perms(0755));
        fs::permissions(home.cwd.path(), fs::perms(0755));
        const fs::path folder = home.home.path() / "santesocial" / "api_lec";
        const fs::path ini = folder / "api_lec.ini";
        ASSERT_EQ(fs::status(folder).permissions(), fs::perms(0755));
        fs::permissions(ini, c.mode);
        const auto scenario = own.write(
            "scenario.json",
            R"({"readers": [{"name": "Lecteur CPS", "holds": "cps"},)"
            R"( {"name": "Lecteur Vitale", "holds": "vitale"}], "cps": {"inserted": true},)"
            R"( "vitale": {"inserted": true, "xml": ")" MIVORA_TEST_FIXTURES_DIR
            R"(/vitale/card-identification.xml"}, "informationsText": )"
            R"("<informations><apiLecVitale><version>6.10</version></apiLecVitale></informations>"})");
        home.environment.set("APILEC_SCENARIO", scenario.string());

        LinkedAgent linked(home, {}, {},
                           {"/usr/bin/setpriv", std::string("--reuid=") + kNobody,
                            std::string("--regid=") + kNobody, "--clear-groups"});
        const auto read = linked.ask(
            "vitale", R"({"command":"VITALE_READ_WITHOUT_CPS","selectBeneficiaire":false})", 1);
        const auto readers = linked.ask("vitale", R"({"command":"VITALE_READERS"})", 2);
        ASSERT_TRUE(read.contains("vitaleInfo") && readers.contains("vitaleInfo"))
            << linked.agent->output();
        std::ifstream in(ini, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        if (c.writable) {
            EXPECT_EQ(read.at("vitaleInfo").at("status"), "OK") << boost::json::serialize(read);
            EXPECT_EQ(readers.at("vitaleInfo").at("status"), "OK")
                << boost::json::serialize(readers);
            EXPECT_EQ(readers.at("vitaleInfo").at("cardReaders").as_array().size(), 2u);
            EXPECT_EQ(text,
                      "[LECTEUR]\r\nMode=CPS_EN_LIGNE\r\nRessource_Vitale=Lecteur Vitale\r\n"
                      "Ressource_CPS=Lecteur CPS\r\n");
            EXPECT_EQ(fs::status(ini).permissions(), c.mode);
        } else {
            for (const auto* answer : {&read, &readers}) {
                EXPECT_EQ(answer->at("vitaleInfo").at("status"), "KO");
                EXPECT_EQ(answer->at("vitaleInfo").at("error").at("message").as_string(),
                          "Impossible de mettre à jour le mode dans " + ini.string());
            }
            EXPECT_EQ(text, before);
            EXPECT_TRUE(linked.agent->readUntil(
                "The Vitale settings file " + ini.string() +
                " cannot be written as user nobody (uid 65534): Permission denied. The "
                "administrator must make it writable by the users who run the agent, for "
                "example: chmod 0666 " +
                ini.string()))
                << linked.agent->output();
        }
        EXPECT_EQ(linked.agent->terminate(), 0) << linked.agent->output();
    }
}
