// The update check against a test HTTPS server and a scripted updater.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/TestSupport.hpp"
#include "agent/link/IoThread.hpp"
#include "agent/stomp/client/rest/MvrAgentController.hpp"
#include "agent/update/I4jConfiguration.hpp"
#include "agent/update/LocalUpdateKit.hpp"
#include "common/EventWaiter.hpp"
#include "common/ScopedEnvironment.hpp"
#include "link/LinkFixtures.hpp"
#include "shell/HttpsTestServer.hpp"
#include "support/Process.hpp"
#include "support/Scheduler.hpp"

namespace {

using namespace std::chrono_literals;
using mivora::agent::update::compareVersions;
using mivora::agent::update::I4jConfiguration;
using mivora::agent::update::LocalUpdateKit;
using mivora::agent::update::parseUpdateDescriptor;
using mivora::agent::update::UpdateDescriptor;
using mivora::agent::update::UpdateIoError;
using testing_support::LogCapture;
using testing_support::TempDir;

/// A loopback server that accepts connections and says nothing: an update server that never
/// answers. Counts what it accepted; stop() hangs up on every connection.
class SilentServer {
  public:
    // Close-on-exec keeps this socket out of any updater process started during a test.
    SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port is left at zero, so the system picks a free one; loopback keeps the server off
        // the network.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The order matters: getsockname can report the chosen port only after bind. The first
        // failing call skips the rest and the constructor throws.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback port for the silent server");
        port_ = ntohs(address.sin_port);
        // Started last, once the socket listens and the port is known.
        thread_ = std::thread([this] {
            // The loop ends when accept4 fails, which stop() brings about by shutting the
            // listening socket down.
            for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                {
                    // The connection is kept open and unanswered, which leaves the client waiting.
                    // It is stored before the notification, so a test that was notified can count
                    // on stop() closing it.
                    std::lock_guard lock(mutex_);
                    held_.push_back(c);
                }
                accepted.notify();
            }
        });
    }
    ~SilentServer() { stop(); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    void stop() {
        // Makes a second call do nothing: the destructor calls stop() again after a test has done
        // so.
        if (!thread_.joinable()) return;
        ::shutdown(fd_, SHUT_RDWR);
        // The thread must have ended before the listening descriptor is closed; otherwise its
        // number could be reused while accept4 still works on it.
        thread_.join();
        ::close(fd_);
        std::lock_guard lock(mutex_);
        // Hanging up here is what ends the wait of the clients.
        for (int c : held_) ::close(c);
        held_.clear();
    }
    [[nodiscard]] std::string url() const {
        // The address says https, but no handshake is ever answered, so a client stays in the
        // connection phase.
        return "https://127.0.0.1:" + std::to_string(port_) + "/updates.txt";
    }
    testing_support::EventWaiter accepted;

  private:
    int fd_;
    unsigned port_ = 0;
    std::mutex mutex_;
    std::vector<int> held_;
    std::thread thread_;
};

/// What the stand-in updater wrote: its process id and the descriptors it held.
struct Listing {
    pid_t pid = -1;
    std::vector<int> fds;
};
std::optional<Listing> readListing(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string word;
    Listing listing;
    // A missing file fails at the first read, so it gives no listing, as does a first line that is
    // not "pid N".
    if (!(in >> word >> listing.pid) || word != "pid") return std::nullopt;
    // Reads until the end or the first word that is not a number: "pid 42", "0", "1" on three
    // lines gives process 42 with descriptors 0 and 1.
    for (int fd; in >> fd;) listing.fds.push_back(fd);
    return listing;
}

TEST(UpdateDescriptor, versionsCompareNumberByNumber) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // 1.0.10 is above 1.0.9 because the parts are compared as numbers, not as text. Missing parts
    // count as zero, so 1.0 equals 1.0.0, and the first differing part decides, so 2 is above
    // 1.99.99. A part that is not a number ranks below 0.
    const Case cases[] = {{"1.0.10", "1.0.9", 1}, {"1.0.9", "1.0.9", 0}, {"1.0", "1.0.0", 0},
                          {"1.0.9", "1.1", -1},   {"2", "1.99.99", 1},   {"1.0.9.1", "1.0.9", 1},
                          {"x", "0", -1}};
    for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " " << c.b;
}

TEST(UpdateDescriptor, thePossibleEntryIsTheNewestNewerVersion) {
    // The versions are out of order on purpose: 1.1.0 is neither first nor last, so it has to be
    // found by comparison. The comment line and the blank line are skipped, which leaves four
    // entries.
    UpdateDescriptor d(parseUpdateDescriptor("# published\n1.0.8\n1.0.10\n\n1.1.0\n1.0.9\n"),
                       "1.0.9");
    EXPECT_EQ(d.getEntries().size(), 4u);
    ASSERT_TRUE(d.getPossibleUpdateEntry());
    EXPECT_EQ(d.getPossibleUpdateEntry()->newVersion, "1.1.0");
    // 1.0.9 equals the installed version and 1.0.2 is older, so neither is an update.
    EXPECT_FALSE(UpdateDescriptor(parseUpdateDescriptor("1.0.9\n1.0.2\n"), "1.0.9")
                     .getPossibleUpdateEntry());
    // One bad line rejects the whole text: trailing words, a web page in place of the list, an
    // empty part, a file name.
    for (const char* bad : {"1.0.9 beta\n", "<html>\n", "1..2\n", "run.sh\n"})
        EXPECT_THROW((void)parseUpdateDescriptor(bad), UpdateIoError) << bad;
}

class UpdateCheck : public ::testing::Test {
  protected:
    // The server reads the authority's files while it is constructed, so ca must stay declared
    // before server.
    UpdateCheck() : server(ca.certFile, ca.keyFile) {
        std::filesystem::create_directories(home.path() / ".install4j");
        params("sys.env=test\nsys.updatesUrl=" + server.url("/updates.txt") +
               "\napplication.1116=updater.sh\n");
    }
    void params(const std::string& text) const {
        // Each call replaces the whole file, so a test that changes the address must repeat the
        // updater entry if it needs it. The temporary stream is closed at the end of the
        // statement, so the text is on disk when the call returns.
        std::ofstream(home.path() / ".install4j" / "i4jparams.conf") << text;
    }
    // The updater: records that it ran, then does what the test asks.
    void updater(const std::string& body) const {
        auto script = home.path() / "updater.sh";
        // The marker file is written before the body, so ran() answers true even while the body
        // blocks.
        std::ofstream(script) << "#!/bin/sh\necho started > " << (home.path() / "ran").string()
                              << "\n"
                              << body << "\n";
        // The script is started as a program, so it needs the execute permission.
        std::filesystem::permissions(script, std::filesystem::perms(0755));
    }
    std::unique_ptr<I4jConfiguration::Launcher> launcher(
        mivora::support::HttpsOptions options = {}) {
        // Trusts the test authority unless the caller names another one, as the case with a
        // foreign certificate does.
        if (!options.caFile) options.caFile = ca.caFile;
        // This destroys the previous kit. A launcher made earlier refers to that kit, so it must
        // be gone or no longer used; the loops below create theirs inside the body for this
        // reason.
        kit = std::make_unique<LocalUpdateKit>("1.0.9", options);
        return I4jConfiguration::i4jLauncher(
            *kit, home.path(),
            [this](auto delay, auto period, auto task) {
                // Nothing is run here: the delay and period are recorded and the task is kept, so
                // a test decides when a run happens.
                scheduled.push_back({delay, period});
                tasks.push_back(std::move(task));
            },
            [this](int status) { exits.push_back(status); });
    }
    bool ran() const { return std::filesystem::exists(home.path() / "ran"); }

    linktest::TestCa ca;
    shelltest::HttpsTestServer server;
    TempDir home;
    std::unique_ptr<LocalUpdateKit> kit;
    std::vector<std::pair<I4jConfiguration::Duration, I4jConfiguration::Duration>> scheduled;
    std::vector<std::function<void()>> tasks;
    // Exit requests are recorded instead of ending the test process.
    std::vector<int> exits;
};

TEST_F(UpdateCheck, noNewerVersionLogsTheAddressAndAnswersFalse) {
    server.answer(200, "1.0.8\n1.0.9\n");
    updater("");
    auto l = launcher();
    LogCapture log;
    EXPECT_FALSE(l->checkAndForceUpdate());
    const auto text = log.text();
    EXPECT_NE(text.find("info check for update : test\n"), std::string::npos);
    EXPECT_NE(text.find("info find i4jparams.conf in : " + (home.path() / ".install4j").string()),
              std::string::npos);
    EXPECT_NE(text.find("info check for update : " + server.url("/updates.txt")),
              std::string::npos);
    // The number of entries read, not of newer ones: 1.0.8 and 1.0.9.
    EXPECT_NE(text.find("debug descriptor : 2\n"), std::string::npos);
    EXPECT_NE(text.find("info no need to update"), std::string::npos);
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/updates.txt"});
    // An updater was available, so its absence is not why nothing ran.
    EXPECT_FALSE(ran());
}

TEST_F(UpdateCheck, aNewerVersionStartsTheUpdaterWithoutWaitingForIt) {
    server.answer(200, "1.0.10\n");
    const auto gate = (home.path() / "gate").string();
    // Opening a named pipe for reading blocks until a writer opens it, so the updater stays alive
    // without any timing.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    updater("read line < " + gate);  // the updater runs until the test opens the gate
    auto l = launcher();
    LogCapture log;
    EXPECT_TRUE(l->checkAndForceUpdate());
    EXPECT_TRUE(testing_support::eventually([&] { return ran(); }));
    // Cannot happen by chance: the script is still blocked on the pipe.
    EXPECT_EQ(log.text().find("update finished"), std::string::npos);
    // Opening for writing waits for the script to reach its read; the line then lets it end.
    std::ofstream(gate) << "go\n";
    EXPECT_TRUE(log.waitFor("info ####### update finished"));
    // An updater that ends without asking for a shutdown leaves the agent running.
    EXPECT_TRUE(exits.empty());
}

TEST_F(UpdateCheck, anUpdaterThatCannotStartStillAnswersTrue) {
    server.answer(200, "2.0\n");
    auto l = launcher();  // no updater.sh
    LogCapture log;
    // True means that a newer version was found, not that the updater ran.
    EXPECT_TRUE(l->checkAndForceUpdate());
    EXPECT_NE(log.text().find("warning Cannot run "), std::string::npos);
}

TEST_F(UpdateCheck, failuresAnswerFalseWithAWarning) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        mivora::support::HttpsOptions options;
    };
    // Each case spoils one thing: the address, the trusted authority, the size of the answer or
    // its status. An empty options value makes launcher() use the test authority.
    const Case cases[] = {
        {"unreachable",
         [&] {
             params("sys.updatesUrl=https://localhost:" + std::to_string(linktest::freePort()) +
                    "/\n");
         },
         {}},
        {"certificate of another CA", [] {}, {.caFile = ca.strangerCertFile}},
        {"oversize descriptor", [&] { server.answer(200, std::string(70000, '1')); }, {}},
        {"not found", [&] { server.answer(404, ""); }, {}},
        {"plain http address", [&] { params("sys.updatesUrl=http://localhost/\n"); }, {}},
        {"no address", [&] { params("sys.env=x\n"); }, {}},
    };
    updater("");
    for (const auto& c : cases) {
        // A good answer with a newer version is set first, so without the spoiled part the updater
        // would run; the arrangement may then replace the answer.
        server.answer(200, "9.9\n");
        c.arrange();
        auto l = launcher(c.options);
        LogCapture log;
        EXPECT_FALSE(l->checkAndForceUpdate()) << c.name;
        EXPECT_NE(log.text().find("warning "), std::string::npos) << c.name;
        EXPECT_FALSE(ran()) << c.name;
        // Puts the address back for the next case, as some arrangements overwrite the parameter
        // file.
        params("sys.updatesUrl=" + server.url("/updates.txt") + "\napplication.1116=updater.sh\n");
    }
}

TEST_F(UpdateCheck, theDailyCheckStartsSixtySecondsAfterTheStartThenEveryDay) {
    server.answer(200, "1.0.9\n");
    auto l = launcher();
    // Creating the launcher schedules nothing; onContextRefreshed() does.
    EXPECT_TRUE(scheduled.empty());
    LogCapture log;
    l->onContextRefreshed();
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].first, std::chrono::seconds(60));
    EXPECT_EQ(scheduled[0].second, std::chrono::hours(24));
    // PT24H is the ISO 8601 form of 24 hours.
    EXPECT_NE(log.text().find("info schedule spring at fixed rate : PT24H"), std::string::npos);
    EXPECT_NE(log.text().find("info splash screen hide"), std::string::npos);
    EXPECT_EQ(kit->updateSchedule(), mivora::agent::update::UpdateSchedule::DAILY);
    // Each run starts a check of its own once the previous one has ended.
    for (std::size_t run = 1; run <= 2; ++run) {
        // The task returns before its check has ended. Without the wait that follows, the second
        // run could find the first still going and start nothing, and the request count would fall
        // short.
        tasks[0]();
        EXPECT_TRUE(testing_support::eventually([&] { return !l->scheduledCheckRunning(); }));
        EXPECT_EQ(server.targets().size(), run);
    }
}

// A parameter file that is not a small regular file is logged and left alone: no variable, no
// wait on a pipe, nothing read whole.
TEST_F(UpdateCheck, aParameterFileThatIsNotASmallRegularFileGivesNoVariable) {
    const auto file = home.path() / ".install4j" / "i4jparams.conf";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // Each of these would hurt a plain read: a pipe without a writer blocks at opening, /dev/zero
    // has no end, and the last file is one byte over the limit at 1048577 bytes.
    const Case cases[] = {
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"link to a device", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
        {"larger than 1 MiB",
         [&] {
             params("sys.env=test\n");
             // The file grows with zero bytes after a valid first line. That sys.env is still not
             // found shows that the file is refused whole, not read up to the limit.
             std::filesystem::resize_file(file, 1024 * 1024 + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both mkfifo and create_symlink fail on an existing name. Removing a link leaves its
        // target alone.
        std::filesystem::remove(file);
        c.make();
        auto l = launcher();
        LogCapture log;
        EXPECT_EQ(kit->getCompilerVariable("sys.env"), std::nullopt);
        EXPECT_TRUE(log.contains("warning i4jparams.conf: ")) << log.text();
        // No variable means no update address, so the check fails before any request.
        EXPECT_FALSE(l->checkAndForceUpdate());
    }
}

// The scheduler only starts the check: while an update server keeps it waiting, the scheduler
// runs what else it holds (a reconnection, say), and the next run starts no second check.
TEST_F(UpdateCheck, theScheduledCheckRunsOnAThreadOfItsOwnOneAtATime) {
    SilentServer silent;
    params("sys.updatesUrl=" + silent.url() + "\n");
    mivora::support::Scheduler scheduler("test-scheduler");
    kit = std::make_unique<LocalUpdateKit>("1.0.9",
                                           mivora::support::HttpsOptions{.caFile = ca.caFile});
    auto l = I4jConfiguration::i4jLauncher(
        *kit, home.path(),
        [&](auto, auto period, auto task) {
            // The start delay is replaced by zero so that the test need not wait a minute; the
            // period stays at a day, so no second run comes by itself.
            scheduler.scheduleAtFixedRate(0s, period, std::move(task));
        },
        [this](int status) { exits.push_back(status); });
    LogCapture log;
    l->onContextRefreshed();
    // From here on the check is stuck waiting for the server's side of the handshake.
    ASSERT_TRUE(silent.accepted.waitFor(1)) << "the check did not reach the server";
    testing_support::EventWaiter reconnection;
    // This can run only if the scheduler's thread is not the one that is stuck.
    scheduler.schedule(0s, [&] { reconnection.notify(); });
    EXPECT_TRUE(reconnection.waitFor(1)) << "the scheduler waits on the update server";
    EXPECT_FALSE(l->startScheduledCheck());
    // The refused start opened no connection.
    EXPECT_EQ(silent.accepted.count(), 1u);
    silent.stop();  // the waiting check fails at once
    EXPECT_TRUE(log.waitFor("warning Update descriptor not read", 10s)) << log.text();
    // The scheduled task comes from the launcher, which is declared after the scheduler and so
    // destroyed before it; stopping the scheduler first keeps a run from reaching a launcher that
    // is gone.
    scheduler.shutdown();
    EXPECT_TRUE(exits.empty());
}

using UpdateCheckDeathTest = UpdateCheck;

TEST_F(UpdateCheckDeathTest, prepareShutdownFromTheUpdaterEndsTheAgentWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    server.answer(200, "1.0.10\n");
    // Descriptor 3 is the callback channel to the agent. The sleep keeps the updater running after
    // its request, so the agent ends because it was asked to, not because the updater ended.
    updater("echo prepareShutdown >&3\nsleep 5");
    // If the request is not acted on, the child leaves with status 9 after twenty seconds and the
    // expected status 0 fails. The hook's text shows that the exit went through exitProcess.
    EXPECT_EXIT(
        {
            mivora::agent::update::LocalUpdateKit realKit("1.0.9", {.caFile = ca.caFile});
            auto l = I4jConfiguration::i4jLauncher(
                realKit, home.path(), [](auto, auto, auto) {},
                [](int status) { mivora::support::exitProcess(status); });
            mivora::support::setExitHook([] { std::fputs("exit hook ran\n", stderr); });
            (void)l->checkAndForceUpdate();
            std::this_thread::sleep_for(20s);
            std::_Exit(9);
        },
        ::testing::ExitedWithCode(0), "exit hook ran");  // an orderly exit
}

// The updater outlives the agent: it gets its standard streams and the callback descriptor and
// nothing else, so the local endpoint's port is free once the agent has ended.
TEST_F(UpdateCheckDeathTest, theUpdaterInheritsNothingAndTheEndpointPortIsFreedWithTheAgent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    server.answer(200, "1.0.10\n");
    // The updater's path is a string literal defined for the build, joined to its neighbours by
    // the compiler.
    params("sys.updatesUrl=" + server.url("/updates.txt") +
           "\napplication.1116=" STAND_IN_UPDATER "\n");
    // The child of the death test runs this test again: it keeps the parent's folder.
    ::setenv("UPDATE_TEST_FOLDER", home.path().c_str(), 0);
    // The zero in the call above keeps a value that is already set: the parent stores its own
    // folder, and the child, whose fixture made a new one, reads the parent's.
    const std::filesystem::path folder = std::getenv("UPDATE_TEST_FOLDER");
    // The updater gets these variables by inheritance through the agent process. The listing goes
    // to the shared folder, where the parent can read it.
    testing_support::ScopedEnvironment environment("STAND_IN_LISTING",
                                                   (folder / "listing").string());
    environment.set("STAND_IN_SHUTDOWN", "1");
    // Status 0 can come only from the updater's request, as the block otherwise ends with 9. The
    // child writes the endpoint's port to the shared folder for the checks below.
    EXPECT_EXIT(
        {
            mivora::agent::link::IoThread io;
            mivora::agent::stomp::client::rest::MvrAgentController endpoint(
                io.context(), 0, [] { return std::optional<std::string>("id"); });
            endpoint.start();
            std::ofstream(folder / "port") << endpoint.port() << "\n";
            // A descriptor opened without care: the spawn closes it all the same.
            (void)::socket(AF_INET, SOCK_STREAM, 0);
            LocalUpdateKit realKit("1.0.9", {.caFile = ca.caFile});
            auto l = I4jConfiguration::i4jLauncher(
                realKit, home.path(), [](auto, auto, auto) {},
                [](int status) { mivora::support::exitProcess(status); });
            (void)l->checkAndForceUpdate();
            std::this_thread::sleep_for(20s);
            std::_Exit(9);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv("UPDATE_TEST_FOLDER");
    // The updater renames the finished listing into place before it asks for the shutdown, so the
    // file is whole once the child has ended.
    const auto listing = readListing(folder / "listing");
    ASSERT_TRUE(listing);
    // The three standard streams and the callback descriptor. An inherited endpoint or stray
    // socket would appear as a further number.
    EXPECT_EQ(listing->fds, (std::vector<int>{0, 1, 2, 3}));
    // Signal 0 delivers nothing and tests only whether the process exists.
    EXPECT_EQ(::kill(listing->pid, 0), 0) << "the updater still runs";
    unsigned port = 0;
    std::ifstream(folder / "port") >> port;
    // Zero would make the bind below pick any free port and prove nothing.
    ASSERT_NE(port, 0u);
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets the bind pass over closed connections still in TIME_WAIT. On Linux a socket that still
    // listens on the port makes it fail regardless, so an inherited endpoint would be noticed.
    const int on = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    // Listening as well confirms that a new agent could serve on this port while the updater is
    // still running.
    EXPECT_EQ(::listen(probe, 1), 0);
    ::close(probe);
    ::kill(listing->pid, SIGKILL);
}

}  // namespace
