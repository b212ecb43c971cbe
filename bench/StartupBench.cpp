// Start-up cost with the test card in SoftHSM: in process up to the link's first attempt, and as a
// whole process from exec to the link ready (the third SUBSCRIBE received, with the resident
// memory of the idle agent), beside what loading the agent's shared libraries costs by itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
                "server:\n  port: 9998\nmivora:\n  agent:\n    sessionId: x\n"
                "  cps:\n    module:\n      path: /usr/lib/softhsm/libsofthsm2.so\n");
    testing_support::installVitaleLibrary(*home);
    return home;
}

void BM_StartInProcess(benchmark::State& state) {
    const auto dir = makeHome();
    const auto& home = dir->path();
    auto& log = mivora::support::log();
    log.sinks().clear();
    log.sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
    const std::vector<std::string> args = {"mivora.agent.singleInstance=false",
                                           "-DMIVORA_HOME=" + home.string(),
                                           "mvr://open?mivora.agent.sessionId=abc"};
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
}  // namespace

BENCHMARK_MAIN();
