// Round trip of a command that touches no card (CPS_IS_AVAILABLE on a double), test backend →
// agent → test backend on loopback, beside a bare WebSocket echo measured the same way; and the
// resident memory over 100 000 commands.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "agent/stomp/client/configuration/MvrAgentStompClientConfiguration.hpp"
#include "agent/stomp/client/stomp/IoThread.hpp"
#include "agent/stomp/client/stomp/WsStompClient.hpp"
#include "link/FacadeDoubles.hpp"
#include "peers/TestBackend.hpp"
#include "support/Log.hpp"
#include "support/Scheduler.hpp"

namespace stomp = mivora::agent::stomp::client::stomp;
using Configuration = mivora::agent::stomp::client::configuration::MvrAgentStompClientConfiguration;

namespace {

/// Counts answers and lets the sender wait for the next one.
struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::size_t count = 0;
    void add() {
        {
            std::lock_guard l(m);
            ++count;
        }
        cv.notify_one();
    }
    std::size_t now() {
        std::lock_guard l(m);
        return count;
    }
    void waitFor(std::size_t n) {
        std::unique_lock l(m);
        cv.wait(l, [&] { return count >= n; });
    }
};

long residentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

struct Agent {
    Agent() : backend({.record = false}) {
        mivora::support::log().set_level(spdlog::level::warn);
        backend.setOnFrame([this](const peers::PeerFrame& f, const auto&) {
            if (f.command == "SEND" && f.headers.count("destination") &&
                f.headers.at("destination").rfind("/messages/cps/", 0) == 0)
                answers.add();
            if (f.command == "SEND" && f.headers.count("destination") &&
                f.headers.at("destination") == "/messages/openSession")
                answers.add();
        });
        Configuration::Settings s;
        s.baseUrl = backend.url();
        s.sessionId = "0f8fad5b-d9cb-469f-a165-70867728950e";
        client = Configuration::mvrAgentWsClient(
            s, [] {}, cps, vitale,
            [this](std::chrono::milliseconds d, std::function<void()> t) {
                scheduler.schedule(d, std::move(t));
            },
            io.context());
        answers.waitFor(1);
    }
    void roundTrip() {
        if (++sent % 1000 == 0) calls.clear();  // the double's call log is not the agent's memory
        const std::size_t next = answers.now() + 1;
        backend.sendMessage("/topic/cps/0f8fad5b-d9cb-469f-a165-70867728950e",
                            R"({"command":"CPS_IS_AVAILABLE"})");
        answers.waitFor(next);
    }
    peers::TestBackend backend;
    linktest::CallLog calls;
    linktest::CpsDouble cps{calls};
    linktest::VitaleDouble vitale{calls};
    mivora::support::Scheduler scheduler{"bench-scheduler"};
    stomp::IoThread io;
    Answers answers;
    std::size_t sent = 0;
    std::shared_ptr<stomp::MvrAgentStompClient> client;
};

void BM_CommandRoundTrip(benchmark::State& state) {
    Agent agent;
    for (auto _ : state) agent.roundTrip();
    agent.io.stop();
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

/// The same loopback path without the agent's dispatch: the backend echoes a MESSAGE for every
/// SEND of a bare STOMP client.
class EchoHandler : public stomp::StompSessionHandler {
  public:
    void afterConnected(const std::shared_ptr<stomp::StompSession>& s,
                        const stomp::StompFrame&) override {
        std::lock_guard l(answers.m);
        session = s;
        ++answers.count;
        answers.cv.notify_one();
    }
    void handleFrame(const std::shared_ptr<stomp::StompSession>&, stomp::StompFrame) override {
        answers.add();
    }
    void handleTransportError(const std::shared_ptr<stomp::StompSession>&,
                              const stomp::TransportFailure&) override {}
    Answers answers;
    std::shared_ptr<stomp::StompSession> session;
};

void BM_BareEchoRoundTrip(benchmark::State& state) {
    peers::TestBackend backend({.record = false});
    backend.setOnFrame([](const peers::PeerFrame& f, const auto& reply) {
        if (f.command == "SEND")
            reply(
                "MESSAGE\ndestination:/topic/cps/x\nsubscription:0\nmessage-id:1\ncontent-length:" +
                std::to_string(f.body.size()) + "\n\n" + f.body + std::string(1, '\0'));
    });
    stomp::IoThread io;
    auto handler = std::make_shared<EchoHandler>();
    stomp::WsStompClient client(io.context(), "x", {}, std::nullopt);
    client.connectAsync(backend.url() + "/mvr-agent-backend", {{"agentSessionId", "x"}}, handler,
                        [](std::exception_ptr) {});
    handler->answers.waitFor(1);
    for (auto _ : state) {
        const std::size_t next = handler->answers.now() + 1;
        handler->session->send("/messages/cps/x", R"({"command":"CPS_IS_AVAILABLE"})");
        handler->answers.waitFor(next);
    }
    io.stop();
}
BENCHMARK(BM_BareEchoRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ResidentMemoryOver100000Commands(benchmark::State& state) {
    for (auto _ : state) {
        Agent agent;
        for (int i = 0; i < 10000; ++i) agent.roundTrip();  // warm-up: buffers and pools settle
        const long before = residentKb();
        for (int i = 0; i < 100000; ++i) agent.roundTrip();
        state.counters["rss_growth_kb"] = static_cast<double>(residentKb() - before);
        state.counters["rss_kb"] = static_cast<double>(residentKb());
        agent.io.stop();
    }
}
BENCHMARK(BM_ResidentMemoryOver100000Commands)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
