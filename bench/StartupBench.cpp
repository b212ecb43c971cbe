// Start-up cost with the test card in SoftHSM: in process up to the link's first attempt, and as a
// whole process from exec to the link ready (the third SUBSCRIBE received, with the resident
// memory of the idle agent), beside what loading the agent's shared libraries costs by itself.
// Then the headless start to link ready against its fair floor, interleaved in the same run: the
// floor program making the card libraries' own start-up calls (SoftHSM's C_Initialize on the
// test card, the Vitale library's) before the same link.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "agent/Application.hpp"
#include "agent/LaunchArguments.hpp"
#include "agent/NativeAgentApplication.hpp"
#include "agent/TestSupport.hpp"
#include "support/Log.hpp"
#include "support/SystemProperties.hpp"

extern char** environ;
namespace fs = std::filesystem;

namespace {
const bench_support::FixtureToken& token() {
    static const bench_support::FixtureToken t;
    return t;
}

// An installation folder with its configuration file, SoftHSM as the CPS module and the
// simulated Vitale library.
std::unique_ptr<testing_support::TempDir> makeHome() {
    (void)token();
    ::unsetenv("DISPLAY");  // the headless start
    auto home = std::make_unique<testing_support::TempDir>();
    home->write("mivora-agent");
    home->write("application.yml",
                "server:\n  port: 0\nmivora:\n  agent:\n    sessionId: x\n"
                "  cps:\n    module:\n      path: /usr/lib/softhsm/libsofthsm2.so\n");
    testing_support::installVitaleLibrary(*home);
    return home;
}

/// A loopback port of the bench's own where nothing listens: a link attempt to it is refused at
/// once, and never reaches someone else's server.
class RefusingPort {
  public:
    RefusingPort() : socket_(io_) {
        socket_.open(boost::asio::ip::tcp::v4());
        socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    }
    [[nodiscard]] std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
    }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
};

void BM_StartInProcess(benchmark::State& state) {
    const auto dir = makeHome();
    const auto& home = dir->path();
    auto& log = mivora::support::log();
    log.sinks().clear();
    log.sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
    const RefusingPort backend;
    const std::vector<std::string> args = {
        "mivora.agent.singleInstance=false", "-DMIVORA_HOME=" + home.string(),
        "mivora.agent.backend.baseUrl=" + backend.url(), "mvr://open?mivora.agent.sessionId=abc"};
    for (auto _ : state) {
        std::ostringstream out;
        mivora::agent::parseArgs(args, out);
        mivora::agent::Application::Options options;
        options.startupDefaults = mivora::agent::NativeAgentApplication::startupDefaults(out);
        options.halt = [](int) {};
        mivora::agent::Application app(std::move(options));
        app.start();
        benchmark::DoNotOptimize(app.configuration().get("mivora.agent.backend.baseUrl"));
    }
}
BENCHMARK(BM_StartInProcess)->Unit(benchmark::kMillisecond);

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// From exec to the link ready: the backend's side answers CONNECT and counts the subscriptions.
void BM_StartProcess(benchmark::State& state) {
    const auto dir = makeHome();
    const auto& home = dir->path();
    bench_support::Server server;
    const std::string exe = AGENT_EXECUTABLE;
    const std::string homeArg = "-DMIVORA_HOME=" + home.string();
    const std::string backendArg = "mivora.agent.backend.baseUrl=" + server.url();
    long rss = 0;
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv = {
            const_cast<char*>(exe.c_str()), const_cast<char*>("mivora.agent.singleInstance=false"),
            const_cast<char*>(homeArg.c_str()), const_cast<char*>(backendArg.c_str()), nullptr};
        pid_t pid = 0;
        posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (!server.accept()) {
            state.SkipWithError("the agent did not connect");
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        server.handshakeAsBackend();
        state.PauseTiming();
        rss = residentKiB(pid);
        kill(pid, SIGTERM);
        server.drop();
        waitpid(pid, nullptr, 0);
        state.ResumeTiming();
    }
    state.counters["rss_KiB"] = static_cast<double>(rss);
}
BENCHMARK(BM_StartProcess)->Unit(benchmark::kMillisecond)->Iterations(20);

// Exec to exit of an empty program linked to the agent's shared libraries: what loading them
// costs, the part of the start no change to the agent's own work can remove.
void BM_LibraryFloor(benchmark::State& state) {
    const std::string exe = LIBRARY_FLOOR_EXECUTABLE;
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("the empty program does not start");
            break;
        }
        waitpid(pid, nullptr, 0);
    }
}
BENCHMARK(BM_LibraryFloor)->Unit(benchmark::kMillisecond)->Iterations(50);

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using bench_support::median;

/// A child process with its output thrown away, killed and reaped when it goes.
class Child {
  public:
    explicit Child(std::vector<std::string> argv) : argv_(std::move(argv)) {
        std::vector<char*> args;
        for (auto& a : argv_) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    /// Waits for the end of a program that ends by itself.
    void wait() {
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    std::vector<std::string> argv_;
    pid_t pid_ = -1;
};

/// Exec to the third SUBSCRIBE received, in ms; negative when the link never got ready.
double startToReady(bench_support::Server& server, const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    Child child(argv);
    if (!server.accept()) return -1;
    server.handshakeAsBackend();
    const double ms = Millis(Clock::now() - start).count();
    server.drop();
    return ms;
}

/// Exec to exit, in ms.
double execToExit(const std::string& exe) {
    const auto start = Clock::now();
    Child child({exe});
    child.wait();
    return Millis(Clock::now() - start).count();
}

void line(const char* what, double ms) { std::printf("%-58s %8.2f ms\n", what, ms); }

// Each round starts the agent, the fair floor, the bare floor program and the two empty
// programs once, each round starting with the next of them, so that a drift of the machine's
// speed weighs on them alike and none always goes first; the verdict is on the median of the
// rounds' own ratios, and the rounds go on until its bounds lie on one side of the target.
int compareWithFairFloor() {
    constexpr double kTarget = 1.3;
    const bench_support::Rounds plan("STARTUP_BENCH_ROUNDS", 60, 400);
    const auto dir = makeHome();
    const auto& home = dir->path();
    const auto vitaleFolder = home / "santesocial" / "api_lec";
    bench_support::Server server;
    auto agentStart = [&](std::string exe) {
        return std::vector<std::string>{
            std::move(exe), "mivora.agent.singleInstance=false", "-DMIVORA_HOME=" + home.string(),
            "mivora.agent.backend.baseUrl=" + server.url(), "server.port=0"};
    };
    const auto agent = agentStart(AGENT_EXECUTABLE);
    // Another build of the agent, started in the same rounds, to compare two builds.
    const char* other = std::getenv("STARTUP_BENCH_OTHER_AGENT");
    const auto otherAgent = agentStart(other ? other : "");
    const std::vector<std::string> fairFloor = {
        LINK_FLOOR_EXECUTABLE, server.url(), "/usr/lib/softhsm/libsofthsm2.so",
        (vitaleFolder / "libapileclux64.so").string(), vitaleFolder.string() + "/"};
    const std::vector<std::string> bareFloor = {LINK_FLOOR_EXECUTABLE, server.url()};
    std::vector<double> agentMs, otherMs, fairMs, bareMs, emptyMs, librariesMs, ratios, otherRatios;
    const std::vector<std::function<void()>> sides = {
        [&] { agentMs.push_back(startToReady(server, agent)); },
        [&] {
            if (other) otherMs.push_back(startToReady(server, otherAgent));
        },
        [&] { fairMs.push_back(startToReady(server, fairFloor)); },
        [&] { bareMs.push_back(startToReady(server, bareFloor)); },
        [&] { emptyMs.push_back(execToExit(EMPTY_PROGRAM_EXECUTABLE)); },
        [&] { librariesMs.push_back(execToExit(LIBRARY_FLOOR_EXECUTABLE)); },
    };
    std::size_t rounds = 0;
    for (; plan.more(rounds, {{&ratios, kTarget}}); ++rounds) {
        for (const auto side : bench_support::order(rounds, sides.size())) sides[side]();
        if (agentMs.back() < 0 || fairMs.back() < 0 || bareMs.back() < 0 ||
            (other && otherMs.back() < 0)) {
            std::fprintf(stderr, "a start never got its link ready\n");
            return 1;
        }
        ratios.push_back(agentMs.back() / fairMs.back());
        if (other) otherRatios.push_back(agentMs.back() / otherMs.back());
    }
    std::printf(
        "== start to link ready (third SUBSCRIBE), headless, %d rounds interleaved, "
        "medians\n",
        static_cast<int>(rounds));
    line("agent", median(agentMs));
    if (other) {
        line("other agent", median(otherMs));
        std::printf("%-58s ratio %.3f\n", "agent vs other agent, round by round",
                    median(otherRatios));
    }
    line("floor program", median(bareMs));
    line("fair floor: floor program + the card libraries' start-up", median(fairMs));
    line("  of which the card libraries by themselves", median(fairMs) - median(bareMs));
    line("empty C++ program, exec to exit", median(emptyMs));
    line("empty program linked to the agent's libraries, exec to exit", median(librariesMs));
    std::printf("%-58s %s\n", "agent start vs fair floor, round by round",
                bench_support::ratio(bench_support::estimate(ratios), kTarget).c_str());
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return compareWithFairFloor();
}
