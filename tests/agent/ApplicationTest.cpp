/*
 * Starts real agent instances in the test process and checks their configuration, start failures,
 * shutdown and local HTTP endpoint. The fixture first sets up a temporary home, the card libraries
 * and the system properties that a start needs; a test then adds its own settings, builds an
 * Application and calls start. Settings reach the agent through system properties, environment
 * variables, a YAML file or start-up defaults. The halt that would end the process is replaced by
 * one that fulfils a promise, so a test can see whether a close has completed and with which
 * status.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "agent/Application.hpp"
#include "agent/LaunchArguments.hpp"
#include "common/ExpandingYaml.hpp"
#include "common/ScopedEnvironment.hpp"
#include "common/ScopedProperties.hpp"
#include "support/ConfigurationError.hpp"
#include "support/StartSettings.hpp"
#include "vitale/VitaleException.hpp"

using mivora::agent::Application;
using testing_support::LogCapture;
using testing_support::ScopedEnvironment;
using testing_support::ScopedProperties;
using testing_support::TempDir;

namespace {
// The halt keeps a reference to the promise, so the promise must outlive the Application; the
// tests declare it first for that reason. A promise takes one value only, so a second halt would
// throw std::future_error instead of passing unnoticed.
Application::Options optionsWithHalt(std::promise<int>& halted,
                                     Application::Properties defaults = {}) {
    Application::Options options;
    options.startupDefaults = std::move(defaults);
    options.desktopAllowed = false;
    options.halt = [&halted](int status) { halted.set_value(status); };
    return options;
}

/// A loopback port bound but not listening: connections to it are refused, and no other socket
/// takes it while it is held.
class ClosedPort {
  public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address still has port 0 at the bind, which lets the system pick a free one;
        // getsockname then reads back which port it was. The || chain keeps this order and stops
        // at the first failure.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback port to hold");
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    // The destructor closes the descriptor, so a copy would close it twice, perhaps hitting a
    // descriptor opened since.
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    [[nodiscard]] unsigned port() const { return port_; }

  private:
    int fd_;
    unsigned port_ = 0;
};

/// The lines of `text` that are among `wanted`, in the order logged.
std::vector<std::string> linesAmong(const std::string& text, const std::set<std::string>& wanted) {
    // Repeated lines are kept, so a caller comparing the result with a fixed list also notices a
    // line logged twice.
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (wanted.contains(line)) found.push_back(line);
    return found;
}

// GoogleTest builds a new fixture for each test. Members are destroyed in reverse order, so the
// environment and the properties go before the home directory and the port that they refer to.
class ApplicationTest : public ::testing::Test {
  protected:
    /// Keeps a started agent off the shared machine's ports: the backend link is refused by a port
    /// of the test's own, and the local endpoint takes a port the system chooses.
    void keepOffSharedPorts() {
        properties.set("mivora.agent.backend.baseUrl",
                       "ws://127.0.0.1:" + std::to_string(backendPort.port()));
        properties.set("server.port", "0");
    }
    void SetUp() override {
        home.write("mivora-agent");
        properties.set("MIVORA_HOME", home.path().string());
        // The start builds the CPS facade, which needs a PKCS#11 module.
        properties.set("mivora.cps.module.path", "/usr/lib/softhsm/libsofthsm2.so");
        // And the Vitale facade, its reading library.
        environment.unset("APILEC_SCENARIO");
        testing_support::installVitaleLibrary(home);
    }
    ClosedPort backendPort;
    TempDir home;
    ScopedProperties properties;
    ScopedEnvironment environment;
};
}  // namespace

TEST_F(ApplicationTest, closeFromAnotherThreadLogsStopsTheSchedulerAndHaltsWithZero) {
    keepOffSharedPorts();
    std::promise<int> halted;
    Application app(optionsWithHalt(halted));
    app.start();
    // Capturing begins after the start, so the start's own lines are not in the text examined
    // below.
    LogCapture log;
    // run blocks this thread, so the close has to come from another one. The join further down
    // ends that thread before app goes out of scope.
    std::thread closer([&] { app.close(); });
    app.run();  // returns once closed, since the halt was replaced
    closer.join();
    app.close();  // a second close does nothing

    EXPECT_EQ(halted.get_future().get(), 0);
    EXPECT_TRUE(app.taskScheduler().isShutdown());
    // The refused link's attempts log meanwhile; the shutdown's own lines come once, in order.
    const std::vector<std::string> shutdown = {
        "info Mivora - shutdown", "info unregisterPreviousTrayIcons()", "info Force Halt"};
    EXPECT_EQ(linesAmong(log.text(), {shutdown.begin(), shutdown.end()}), shutdown) << log.text();
}

TEST_F(ApplicationTest, configurationPrecedence) {
    // key read with default "7": system property > environment > file > start-up default.
    struct Case {
        // Says which sources supply the key. Each source has its own value, so the expected one
        // tells which source won: with the property absent and the rest present, the environment's
        // 2 must come back.
        bool property, environment, file, startupDefault;
        std::string expected;
    };
    const Case cases[] = {
        {true, true, true, true, "1"},     {false, true, true, true, "2"},
        {false, false, true, true, "3"},   {false, false, false, true, "4"},
        {false, false, false, false, "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Without the key the file is still written, with unrelated content, because a configured
        // location with no file fails the start.
        auto file = home.write("application.yml",
                               c.file ? "mivora:\n  agent:\n    maxScheduleDelay: 3\n" : "a: b\n");
        Application::Properties defaults = {{"spring.config.location", file.string()}};
        if (c.startupDefault) defaults["mivora.agent.maxScheduleDelay"] = "4";
        // Declared inside the loop so that one case's property and variable do not outlive it and
        // decide the next case.
        ScopedProperties property;
        ScopedEnvironment variable;
        if (c.property) property.set("mivora.agent.maxScheduleDelay", "1");
        // The variable's name is the key in upper case with its dots turned into underscores.
        if (c.environment) variable.set("MIVORA_AGENT_MAXSCHEDULEDELAY", "2");

        std::promise<int> halted;
        Application app(optionsWithHalt(halted, defaults));
        app.start();
        EXPECT_EQ(app.configuration().get("mivora.agent.maxScheduleDelay", "7"), c.expected);
    }
}

TEST_F(ApplicationTest, installedFileReplacesTheEmbeddedOneEntirely) {
    auto file = home.write("application.yml", "mivora:\n  agent:\n    sessionId: from-file\n");
    std::promise<int> halted;
    Application app(optionsWithHalt(halted, {{"spring.config.location", file.string()}}));
    app.start();
    auto& config = app.configuration();
    EXPECT_EQ(config.get("mivora.agent.sessionId"), "from-file");
    // The embedded file sets this port to 9998. Getting the caller's 8080 back shows that the two
    // files are not merged key by key.
    EXPECT_EQ(config.get("server.port", "8080"), "8080");
    EXPECT_FALSE(config.get("mivora.agent.backend.baseUrl"));
}

TEST_F(ApplicationTest, embeddedFileFeedsItsKeysFromShortProperties) {
    std::promise<int> halted;
    Application app(optionsWithHalt(halted));
    app.start();
    // The fixture's direct property would hide the embedded file's value. It can go only after the
    // start, which needs the module path to build the CPS facade.
    properties.erase("mivora.cps.module.path");
    auto& config = app.configuration();
    EXPECT_EQ(config.get("server.port"), "9998");
    EXPECT_EQ(config.get("application.version"), "DEV");
    EXPECT_EQ(config.get("mivora.agent.backend.baseUrl"), "ws://localhost:8686");
    // With no short property set, this key reads as absent, whereas the module path below is
    // present but empty.
    EXPECT_FALSE(config.get("mivora.agent.backend.auth.basic"));
    EXPECT_EQ(config.get("mivora.cps.module.path"), "");
    EXPECT_EQ(config.get("spring.jackson.default-property-inclusion"), "non_null");

    // These are set after the start and seen by the next get, so the embedded file's values are
    // resolved at each read, not fixed at start.
    properties.set("mvr.url", "wss://backend.example")
        .set("mvr.basic", "secret")
        .set("cps.module.path", "/opt/cps.so");
    EXPECT_EQ(config.get("mivora.agent.backend.baseUrl"), "wss://backend.example");
    EXPECT_EQ(config.get("mivora.agent.backend.auth.basic"), "secret");
    EXPECT_EQ(config.get("mivora.cps.module.path"), "/opt/cps.so");
}

TEST_F(ApplicationTest, relaxedEnvironmentNamesStandForKeysBelowSystemProperties) {
    std::promise<int> halted;
    Application app(optionsWithHalt(halted));
    app.start();
    auto& config = app.configuration();
    // Three spellings are accepted: all upper case, the key's own mixed case, and a dash replaced
    // by an underscore. They too are read after the start.
    environment.set("MIVORA_AGENT_SESSIONID", "env-id")
        .set("mivora_cps_pinProvider", "text")
        .set("MIVORA_VITALE_DIALOG_PROVIDER", "none");
    EXPECT_EQ(config.get("mivora.agent.sessionId"), "env-id");
    EXPECT_EQ(config.get("mivora.cps.pinProvider"), "text");
    EXPECT_EQ(config.get("mivora.vitale.dialog-provider"), "none");
    properties.set("mivora.agent.sessionId", "prop-id");
    EXPECT_EQ(config.get("mivora.agent.sessionId"), "prop-id");
}

TEST_F(ApplicationTest, unreadableConfigurationFileFailsTheStartNamingTheFileAndWhy) {
    const auto missing = home.path() / "missing.yml";
    // Pairs a file's content with the reason expected in the message; the empty pair stands for a
    // file that does not exist. The two alias cases run into limits on the number of flattened
    // keys and on nesting depth.
    const std::pair<std::string, std::string> cases[] = {
        {"a: [unclosed\n", "yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
        {testing_support::aliasLaughs(10), "flattened to more than 100000 keys"},
        {testing_support::aliasChain(5000),
         "yaml-cpp: error at line 34, column 14: aliases nest deeper than 32 levels"},
        {"", ""},
    };
    for (const auto& [yaml, why] : cases) {
        SCOPED_TRACE(why);
        const auto file = yaml.empty() ? missing : home.write("application.yml", yaml);
        std::promise<int> halted;
        Application app(optionsWithHalt(halted, {{"spring.config.location", file.string()}}));
        try {
            app.start();
            ADD_FAILURE() << "started";
        } catch (const mivora::agent::StartupError& e) {
            // The whole message is compared, so the path and the parser's position in the file are
            // part of what is checked.
            EXPECT_EQ(std::string(e.what()),
                      why.empty()
                          ? "Configuration file not found: " + file.string()
                          : "Configuration file cannot be read: " + file.string() + ": " + why);
        }
    }
}

TEST_F(ApplicationTest, startBuildsTheVitaleFacadeOrFailsWithoutItsLibrary) {
    {
        std::promise<int> halted;
        // The inner block destroys this first agent before the library path is changed and a
        // second one is started.
        Application app(optionsWithHalt(halted));
        app.start();
        // An ASSERT, since the next statement dereferences the facade.
        ASSERT_TRUE(app.vitaleFacade());
        auto readers = app.vitaleFacade()->getAvailableReaders();
        EXPECT_EQ(readers.status, mivora::vitale::model::Acknowledge::Status::OK);
    }
    properties.set("mivora.vitale.libFilePath", "/nonexistent/libapileclux64.so");
    std::promise<int> halted;
    Application app(optionsWithHalt(halted));
    try {
        app.start();
        ADD_FAILURE() << "started without the reading library";
    } catch (const mivora::vitale::VitaleException& e) {
        // The library failure leaves start as a VitaleException, so its return code is still there
        // for the caller to read.
        EXPECT_EQ(e.getCodeRetour(), 30);
    }
}

TEST_F(ApplicationTest, aCloseAskedForDuringTheStartTakesEffectOnceTheStartHasEnded) {
    keepOffSharedPorts();
    std::promise<int> halted;
    // get_future may be called only once per promise, so the future is taken here, to be polled
    // now and waited on later.
    auto status = halted.get_future();
    Application app(optionsWithHalt(halted));
    app.close();
    // A zero wait that times out means that the halt has not run: a close before the start is
    // remembered, not carried out.
    EXPECT_EQ(status.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    LogCapture log;
    app.start();
    EXPECT_EQ(status.get(), 0);
    EXPECT_TRUE(app.taskScheduler().isShutdown());
    EXPECT_NE(log.text().find("info Mivora - shutdown\n"), std::string::npos);
    app.run();  // already closed: returns at once

    // A start that fails is not closed: the entry ends with its own status.
    std::promise<int> notHalted;
    auto none = notHalted.get_future();
    Application failing(optionsWithHalt(
        notHalted, {{"spring.config.location", (home.path() / "missing.yml").string()}}));
    failing.close();
    EXPECT_THROW(failing.start(), mivora::agent::StartupError);
    // The pending close must not halt with status 0 here, as that would hide the failed start.
    EXPECT_EQ(none.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST_F(ApplicationTest, aSettingThatIsNoNumberNoPortOrNoSwitchFailsTheStartNamingKeyAndValue) {
    keepOffSharedPorts();
    // The numeric limits are tried one step outside: 65536 is just above the highest port, 65535,
    // and 2147483648 is 2^31, just above the largest 32-bit signed integer. A switch with a space
    // inside the word is refused too.
    const std::pair<const char*, const char*> cases[] = {
        {"server.port", "abc"},
        {"server.port", "12.5"},
        {"server.port", "-1"},
        {"server.port", "65536"},
        {"mivora.agent.maxScheduleDelay", "abc"},
        {"mivora.agent.maxScheduleDelay", "2147483648"},
        {"mivora.cps.pinProvider.systray", "maybe"},
        {"mivora.cps.pinProvider.systray", "vrai"},
        {"mivora.cps.pinProvider.systray", "t rue"},
    };
    std::vector<std::pair<std::string, std::string>> settings(std::begin(cases), std::end(cases));
    // Every setting that a launch URL has checked fails the start on the command line.
    for (const auto& setting : mivora::support::kStartSettings)
        if (setting.kind != mivora::support::ValueKind::text)
            settings.emplace_back(setting.key, "maybe");
    for (const auto& [key, value] : settings) {
        SCOPED_TRACE(key + "=" + value);
        // Set as a system property, the source that outranks the others, so the value under test
        // is the one that start reads. For server.port it takes the place of the 0 set at the top.
        ScopedProperties setting(key, value);
        std::promise<int> halted;
        Application app(optionsWithHalt(halted));
        try {
            app.start();
            ADD_FAILURE() << "started";
        } catch (const mivora::support::ConfigurationError& e) {
            const std::string message = e.what();
            // Only the beginning is compared, which leaves the rest of the message free to say
            // what was expected.
            EXPECT_TRUE(message.starts_with("Bad value for " + key + ": \"" + value + "\""))
                << message;
        }
    }
}

TEST_F(ApplicationTest, aLocalPortInUseOrChosenByTheSystemLeavesTheAgentRunning) {
    // A port held by another socket.
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), length), 0);
    // Bound to port 0, the socket got a port from the system; listening on it makes it a port in
    // use, as another agent would.
    ASSERT_EQ(::listen(held, 1), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto busy = std::to_string(ntohs(address.sin_port));

    for (const auto& port : {busy, std::string("0")}) {
        SCOPED_TRACE(port);
        ScopedProperties setting("server.port", port);
        LogCapture log;
        std::promise<int> halted;
        Application app(optionsWithHalt(halted));
        app.start();
        EXPECT_TRUE(app.vitaleFacade());
        // Both sides are booleans, so the warning must appear for the busy port and must not
        // appear for port 0.
        EXPECT_EQ(log.contains("Local endpoint not available on port " + busy), port == busy)
            << log.text();
        // The rest concerns taking over the busy port, so the port 0 case ends here.
        if (port != busy) continue;
        // The other session's agent has ended: this one listens within the retry period.
        ::close(held);
        using mivora::agent::stomp::client::rest::MvrAgentController;
        // Waits for one whole retry period plus two seconds of margin, since the port may be freed
        // just after an attempt has failed.
        ASSERT_TRUE(log.waitFor("Local endpoint on 127.0.0.1:" + busy,
                                MvrAgentController::kBindRetry + std::chrono::seconds(2)))
            << log.text();
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket s(io);
        s.connect({boost::asio::ip::make_address("127.0.0.1"),
                   static_cast<std::uint16_t>(std::stoi(busy))});
        // Connection: close asks the server to end the connection after its answer, which is what
        // ends the read loop below.
        boost::asio::write(s, boost::asio::buffer(std::string(
                                  "GET /mvr-agent/sessionId HTTP/1.1\r\nHost: localhost\r\n"
                                  "Connection: close\r\n\r\n")));
        std::string answer;
        boost::system::error_code ec;
        // Reads until an error is set, normally the end of the stream. read_some returns the count
        // of bytes placed in buf, so append takes just those.
        for (char buf[512]; !ec;) answer.append(buf, s.read_some(boost::asio::buffer(buf), ec));
        // The headers come first, so only the end of the answer, its body, is compared with the
        // session id.
        EXPECT_TRUE(answer.ends_with(*app.mvrAgentWsClient()->getSessionId())) << answer;
    }
}
