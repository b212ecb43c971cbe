// The link's figures beside baselines measured in the same run, interleaved round by round:
// - command round trip (CPS_IS_AVAILABLE) of the agent process, back to back and at a person's
//   pace (one command every 2 ms), latency and CPU, against a one-hop echo (the agent's design
//   built plainly: each message through a worker thread, which makes the command's own calls
//   into the CPS module, and back to the I/O thread), and beside them the limits, printed
//   without a verdict: a bare Beast WebSocket echo and a bare TCP ping-pong of the same bytes,
//   which no design with a worker thread and a card library comes near;
// - bursts of 10 and 100 queued commands (a burst of 10 against the one-hop echo's), and the
//   round trip with 1000 commands queued;
// - whole CPS and Vitale reads (the test card in SoftHSM, a 100 KB Vitale card), each against
//   its floor: the read's bare library calls made in this process (CpsFloor.hpp,
//   VitaleFloor.hpp) plus a bare echo answering with a reply of the same size;
// - idle private memory (judged against a bound), resident and proportional memory beside, and
//   the peak during a flood of commands and the private memory it leaves;
// - the link I/O thread's CPU per MB of a frame that never ends.
// The measuring side is one blocking WebSocket server on this thread, the same for every peer.
// The start to link ready is startup_bench's, against its fair floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "BenchSupport.hpp"
#include "CpsFloor.hpp"
#include "VitaleFloor.hpp"
#include "agent/TestSupport.hpp"
#include "agent/link/IoThread.hpp"
#include "agent/link/WsStompClient.hpp"
#include "support/Log.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace link = mivora::agent::link;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;
using Millis = std::chrono::duration<double, std::milli>;

constexpr const char* kSessionId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kCommand =
    "MESSAGE\ndestination:/topic/cps/" + std::string(kSessionId) +
    "\nsubscription:0\nmessage-id:m\ncontent-type:application/json\ncontent-length:30\n\n"
    R"({"command":"CPS_IS_AVAILABLE"})" +
    std::string(1, '\0');

/// The headless agent's idle private memory once it has answered commands, 1.8 MB: 0.8 MB of
/// its libraries' relocated data (0.46 MB of it the TLS library's), 0.8 MB of heap, its threads'
/// stacks. The bound leaves room for other builds of those libraries, and none for a fault of
/// the size of the desktop's part (2.3 MB) loaded headless or a buffer of a megabyte kept.
constexpr double kIdlePrivateBound = 2560;  // kB

std::size_t envCount(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : fallback;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}
double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

/// CPU time and context switches of some threads, summed.
struct Usage {
    double cpuUs = 0;
    long switches = 0;
    Usage& operator+=(const Usage& o) {
        cpuUs += o.cpuUs;
        switches += o.switches;
        return *this;
    }
    Usage operator-(const Usage& o) const { return {cpuUs - o.cpuUs, switches - o.switches}; }
};

/// One thread's usage, from its /proc/<pid>/task/<tid> files.
Usage threadUsage(const std::filesystem::path& task) {
    Usage u;
    std::ifstream sched(task / "schedstat");
    unsigned long long ns = 0;
    if (sched >> ns) u.cpuUs = static_cast<double>(ns) / 1e3;
    std::ifstream status(task / "status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("voluntary_ctxt_switches:") ||
            line.starts_with("nonvoluntary_ctxt_switches:"))
            u.switches += std::stol(line.substr(line.find(':') + 1));
    return u;
}

/// Every thread of a process.
Usage processUsage(pid_t pid) {
    Usage u;
    std::error_code ec;
    for (const auto& t :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        u += threadUsage(t.path());
    return u;
}

/// Some threads of this process.
Usage threadsUsage(const std::vector<pid_t>& tids) {
    Usage u;
    for (pid_t t : tids) u += threadUsage("/proc/self/task/" + std::to_string(t));
    return u;
}

using bench_support::ratio;
using bench_support::Server;
using bench_support::verdict;

/// Sends n commands at once and waits for their n answers.
Clock::duration burst(Server& server, std::size_t n, const std::string& command = kCommand) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) server.send(command);
    for (std::size_t i = 0; i < n; ++i) (void)server.receive();
    return Clock::now() - start;
}

/// A WebSocket client on an I/O thread of its own that answers every message as the agent's design
/// does, built plainly: with oneHop, the I/O thread hands the message to a worker thread, which
/// makes the reply and posts it back to the I/O thread, which writes it; without, the I/O thread
/// answers at once. One write at a time, from a queue. The reply is the message after a SEND
/// line, or `reply` whatever the message.
class EchoPeer {
  public:
    /// With `oneHop`, each message goes through a worker thread, which first runs `perMessage`
    /// (the command's own library calls).
    EchoPeer(Server& server, bool oneHop, std::optional<std::string> reply = std::nullopt,
             std::function<void()> perMessage = {})
        : oneHop_(oneHop), reply_(std::move(reply)), perMessage_(std::move(perMessage)), ws_(io_) {
        auto connected = std::async(std::launch::async, [&] {
            ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
            ws_.next_layer().set_option(tcp::no_delay(true));
            ws_.handshake("127.0.0.1", "/");
            ws_.text(true);
            ws_.auto_fragment(false);
        });
        server.accept();
        connected.get();
        std::promise<void> started;
        io_thread_ = std::thread([&] {
            io_tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
            read();
            started.set_value();
            io_.run();
        });
        started.get_future().wait();
        if (oneHop_) {
            std::promise<void> working;
            worker_ = std::thread([&] {
                worker_tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
                working.set_value();
                work();
            });
            working.get_future().wait();
        }
    }
    /// The echo's own threads (the measuring side excluded).
    [[nodiscard]] Usage usage() const {
        std::vector<pid_t> tids{io_tid_};
        if (oneHop_) tids.push_back(worker_tid_);
        return threadsUsage(tids);
    }
    /// The echo's thread ids, comma-separated.
    [[nodiscard]] std::string threads() const {
        return std::to_string(io_tid_) + (oneHop_ ? "," + std::to_string(worker_tid_) : "");
    }
    ~EchoPeer() {
        {
            std::lock_guard l(m_);
            stopping_ = true;
        }
        cv_.notify_one();
        if (worker_.joinable()) worker_.join();
        io_.stop();
        io_thread_.join();
    }

  private:
    void read() {
        ws_.async_read(in_, [this](beast::error_code ec, std::size_t) {
            if (ec) return;
            std::string m = beast::buffers_to_string(in_.data());
            in_.consume(in_.size());
            if (oneHop_) {
                {
                    std::lock_guard l(m_);
                    jobs_.push_back(std::move(m));
                }
                cv_.notify_one();
            } else {
                write(reply(m));
            }
            read();
        });
    }
    [[nodiscard]] std::string reply(const std::string& m) const {
        return reply_ ? *reply_ : "SEND\n" + m;
    }
    void write(std::string m) {
        out_.push_back(std::move(m));
        if (out_.size() == 1) writeNext();
    }
    void writeNext() {
        ws_.async_write(asio::buffer(out_.front()), [this](beast::error_code ec, std::size_t) {
            if (ec) return;
            out_.pop_front();
            if (!out_.empty()) writeNext();
        });
    }
    void work() {
        std::unique_lock l(m_);
        for (;;) {
            cv_.wait(l, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            std::string m = std::move(jobs_.front());
            jobs_.pop_front();
            l.unlock();
            if (perMessage_) perMessage_();
            asio::post(io_, [this, r = reply(m)]() mutable { write(std::move(r)); });
            l.lock();
        }
    }

    bool oneHop_;
    std::optional<std::string> reply_;
    std::function<void()> perMessage_;
    asio::io_context io_{1};  // run by one thread, as the link's
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer in_;
    std::deque<std::string> out_;
    std::thread io_thread_, worker_;
    pid_t io_tid_ = 0, worker_tid_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> jobs_;
    bool stopping_ = false;
};

/// The limit under any link: the command's bytes sent back as they are over a loopback TCP
/// connection, by a thread of its own, with no framing at all.
class TcpPingPong {
  public:
    explicit TcpPingPong(std::size_t size) : out_(size, 'x'), in_(size) {
        tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
        far_.connect(acceptor.local_endpoint());
        acceptor.accept(near_);
        near_.set_option(tcp::no_delay(true));
        far_.set_option(tcp::no_delay(true));
        std::promise<void> started;
        thread_ = std::thread([&] {
            tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
            started.set_value();
            echo();
        });
        started.get_future().wait();
    }
    ~TcpPingPong() {
        boost::system::error_code ignored;
        near_.shutdown(tcp::socket::shutdown_both, ignored);  // the echo reads the end
        thread_.join();
    }
    TcpPingPong(const TcpPingPong&) = delete;
    TcpPingPong& operator=(const TcpPingPong&) = delete;

    /// One round trip.
    Clock::duration trip() {
        const auto start = Clock::now();
        asio::write(near_, asio::buffer(out_));
        asio::read(near_, asio::buffer(in_));
        return Clock::now() - start;
    }
    [[nodiscard]] Usage usage() const { return threadsUsage({tid_}); }

  private:
    void echo() {
        std::vector<char> bytes(out_.size());
        boost::system::error_code ec;
        while (!ec) {
            asio::read(far_, asio::buffer(bytes), ec);
            if (!ec) asio::write(far_, asio::buffer(bytes), ec);
        }
    }

    asio::io_context io_;
    tcp::socket near_{io_}, far_{io_};
    std::string out_;
    std::vector<char> in_;
    std::thread thread_;
    pid_t tid_ = 0;
};

/// A child process with its output thrown away.
struct Child {
    pid_t pid = -1;
    Child(const std::string& exe, const std::vector<std::string>& args) {
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    /// A "Name:   123 kB" value of one of the process's /proc files, in kB.
    [[nodiscard]] long kb(const std::string& file, const std::string& name) const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(name)) return std::stol(line.substr(name.size()));
        return -1;
    }
};

/// The agent executable: the one built here, or LINK_BENCH_AGENT (to compare two builds).
std::string agentExecutable() {
    const char* other = std::getenv("LINK_BENCH_AGENT");
    return other ? other : AGENT_EXECUTABLE;
}

/// The agent started as its own process on an installation folder (SoftHSM as the CPS module,
/// the simulated Vitale library) and linked to the server: its session is open once built.
struct AgentProcess {
    explicit AgentProcess(const testing_support::TempDir& home, Server& server)
        : child(agentExecutable(),
                {"mivora.agent.singleInstance=false", "-DMIVORA_HOME=" + home.path().string(),
                 "mivora.agent.backend.baseUrl=" + server.url(),
                 std::string("mivora.agent.sessionId=") + kSessionId, "server.port=0"}) {
        if (!server.accept()) throw std::runtime_error("the agent did not connect");
        server.handshakeAsBackend();
        server.receive();  // openSession
    }
    Child child;
};

std::unique_ptr<testing_support::TempDir> makeHome() {
    auto home = std::make_unique<testing_support::TempDir>();
    home->write("mivora-agent");
    home->write("application.yml",
                "mivora:\n  cps:\n    module:\n      path: /usr/lib/softhsm/libsofthsm2.so\n");
    testing_support::installVitaleLibrary(*home);
    // The Vitale read the in-process benchmark makes: a 100 KB card, every label answered.
    const std::string folder = "santesocial/api_lec/";
    home->write(folder + "api_lec.ini", vitale_floor::kSettings);
    const auto card = home->write(folder + "card.xml", vitale_floor::document());
    const auto scenario =
        home->write(folder + "scenario.json",
                    boost::json::serialize(vitale_floor::readScenario(card.string())));
    ::setenv("APILEC_SCENARIO", scenario.c_str(), 1);
    return home;
}

/// A command for one of the agent's topics, as the backend sends it.
std::string commandFrame(const std::string& topic, const std::string& json) {
    return "MESSAGE\ndestination:/topic/" + topic + "/" + kSessionId +
           "\nsubscription:0\nmessage-id:m\ncontent-type:application/json\ncontent-length:" +
           std::to_string(json.size()) + "\n\n" + json + std::string(1, '\0');
}

/// CPU time of the calling thread's peer I/O thread, read through its clock.
struct ThreadCpu {
    clockid_t clock{};
    explicit ThreadCpu(asio::io_context& io) {
        std::promise<pthread_t> t;
        asio::post(io, [&] { t.set_value(pthread_self()); });
        pthread_getcpuclockid(t.get_future().get(), &clock);
    }
    [[nodiscard]] double ms() const {
        timespec t{};
        clock_gettime(clock, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    }
};

/// Counts frames and losses of an in-process link.
class CountingHandler : public link::StompSessionHandler {
  public:
    void afterConnected(const std::shared_ptr<link::StompSession>&,
                        const link::StompFrame&) override {}
    void handleFrame(const std::shared_ptr<link::StompSession>&, link::StompFrame) override {
        std::lock_guard l(m);
        ++frames;
        cv.notify_all();
    }
    void handleTransportError(const std::shared_ptr<link::StompSession>&,
                              const link::TransportFailure&) override {
        std::lock_guard l(m);
        ++losses;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    int frames = 0, losses = 0;
};

/// CPU of the link I/O thread for a frame body of `bytes` that ends only at the end (or never,
/// when the cap closes the link first).
struct FrameCost {
    double cpuMs;
    bool closed;
};
FrameCost neverEndingFrame(std::size_t bytes, std::size_t cap) {
    Server server;
    link::IoThread io;
    auto handler = std::make_shared<CountingHandler>();
    link::StompClientSettings settings;
    settings.maxFrameBytes = cap;
    link::WsStompClient client(io.context(), "x", settings, std::nullopt);
    client.connectAsync(server.url() + "/mvr-agent-backend", {}, handler,
                        [](const std::exception_ptr&) {});
    server.accept();
    server.receive();
    server.send("CONNECTED\nversion:1.2\nheart-beat:0,0\n\n" + std::string(1, '\0'));
    ThreadCpu cpu(io.context());
    const double before = cpu.ms();
    const std::string chunk(32000, 'a');
    try {
        server.send("MESSAGE\ndestination:/topic/cps/x\n\n");
        for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) server.send(chunk);
        server.send(std::string(1, '\0'));
    } catch (const std::exception&) {
        // the link closed on its cap
    }
    std::unique_lock l(handler->m);
    handler->cv.wait_for(l, std::chrono::seconds(60),
                         [&] { return handler->frames > 0 || handler->losses > 0; });
    return {cpu.ms() - before, handler->losses > 0};
}

void line(const char* what, const std::string& figures) {
    std::printf("%-58s %s\n", what, figures.c_str());
}

std::string fmt2(const char* f, double a, double b = 0, double c = 0) {
    char out[160];
    std::snprintf(out, sizeof out, f, a, b, c);
    return out;
}

/// With LINK_BENCH_TRIPS=n, only n round trips at a person's pace between two lines read from
/// stdin, so that counters outside (perf stat, strace -c) can be attached over exactly those
/// trips: to the agent, whose process id is printed first, or with LINK_BENCH_TRIPS_ECHO set to
/// the one-hop echo, whose two thread ids are printed.
int tripsOnly(Server& server, const std::string& who, const std::function<Usage()>& usage,
              std::size_t trips) {
    constexpr auto kPace = std::chrono::milliseconds(2);
    for (int i = 0; i < 200; ++i) (void)burst(server, 1);  // warm
    std::printf("%s\n", who.c_str());
    std::string go;
    std::getline(std::cin, go);
    std::vector<double> rtt;
    const Usage before = usage();
    auto next = Clock::now();
    for (std::size_t i = 0; i < trips; ++i) {
        next += kPace;
        std::this_thread::sleep_until(next);
        rtt.push_back(Micros(burst(server, 1)).count());
    }
    const Usage used = usage() - before;
    std::printf("done p50 %.1f us, CPU %.1f us / %.2f switches per trip\n", median(rtt),
                used.cpuUs / static_cast<double>(trips),
                static_cast<double>(used.switches) / static_cast<double>(trips));
    std::getline(std::cin, go);
    return 0;
}

/// The calls CPS_IS_AVAILABLE makes into the test card's module, made on the one-hop echo's
/// worker: the card library's cost is the same on both sides, and the verdict is on the link's
/// design alone. The module is loaded once, after the fixture token is set up.
void askTheReaders() {
    static const cps_floor::ReaderQuery query(
        mivora::cps::internal::Pkcs11Module::load(cps_floor::kModule));
    benchmark::DoNotOptimize(query.run());
}

/// The peers of the round-trip figures, the link's each with a server of its own, and the TCP
/// ping-pong under them.
struct Peers {
    explicit Peers(const testing_support::TempDir& home) : agent(home, agentServer) {}
    Server bareServer, hopServer, agentServer;
    EchoPeer bare{bareServer, false};
    EchoPeer hop{hopServer, true, std::nullopt, askTheReaders};
    AgentProcess agent;
    TcpPingPong tcpPingPong{kCommand.size()};
};

/// The figures, printed as they are made.
int run() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::unsetenv("DISPLAY");  // the agent runs headless
    mivora::support::log().set_level(spdlog::level::warn);
    const std::size_t samples = envCount("LINK_BENCH_SAMPLES", 1000);
    const std::size_t pacedSamples = envCount("LINK_BENCH_PACED_SAMPLES", 250);
    const std::size_t flood = envCount("LINK_BENCH_FLOOD", 1000000);
    const bench_support::FixtureToken token;  // before the agents start: they inherit it
    auto home = makeHome();

    if (const std::size_t trips = envCount("LINK_BENCH_TRIPS", 0)) {
        Peers peers(*home);
        if (std::getenv("LINK_BENCH_TRIPS_ECHO"))
            return tripsOnly(
                peers.hopServer, "echo " + peers.hop.threads(), [&] { return peers.hop.usage(); },
                trips);
        return tripsOnly(
            peers.agentServer, "agent " + std::to_string(peers.agent.child.pid),
            [&] { return processUsage(peers.agent.child.pid); }, trips);
    }

    // Round trips back to back and at a person's pace (one command every 2 ms), and bursts. The
    // CPUs the scheduler gives a process's threads weigh on every round trip (a wake-up across
    // CPUs costs more than the echo's whole trip) and, on a quiet machine, hold for the process's
    // life. So each round starts the three peers afresh and measures from a thread of its own,
    // and within a round the peers take turns block by block: a verdict stands on many
    // placements, not on the one a run happened to get.
    constexpr auto kPace = std::chrono::milliseconds(2);
    constexpr int kWarmTrips = 200;      // a started peer's first trips fault its pages in
    constexpr std::size_t kBlocks = 10;  // per peer and round, back to back and paced
    struct Run {
        std::vector<double> rtt;
        Usage usage;
        double lastP50 = 0, lastCpu = 0;  // the last round's
        void add(const std::vector<double>& round, const Usage& u) {
            rtt.insert(rtt.end(), round.begin(), round.end());
            usage += u;
            lastP50 = median(round);
            lastCpu = u.cpuUs / static_cast<double>(round.size());
        }
        [[nodiscard]] double p50() const { return percentile(rtt, 0.5); }
        [[nodiscard]] double p99() const { return percentile(rtt, 0.99); }
        [[nodiscard]] double cpuPerTrip() const {
            return usage.cpuUs / static_cast<double>(rtt.size());
        }
        [[nodiscard]] double switchesPerTrip() const {
            return static_cast<double>(usage.switches) / static_cast<double>(rtt.size());
        }
    };
    // The bare WebSocket echo, the one-hop echo, the agent, the TCP ping-pong; bursts of the
    // first three.
    constexpr std::size_t kPeers = 4, kLinkPeers = 3;
    Run backToBack[kPeers], paced[kPeers];
    std::vector<double> burst10[kLinkPeers], burst100[kLinkPeers], burstRatios;
    // One per round: the agent's figure over the one-hop echo's, back to back latency and CPU,
    // then paced latency and CPU; then, with no target, its paced latency over the limits'.
    std::vector<double> ratios[4], overLimits[2];
    constexpr double kTargets[4] = {1.5, 1.5, 1.3, 1.3}, kBurstTarget = 1.5;
    const bench_support::Rounds rounds("LINK_BENCH_ROUNDS", 21, 61);
    std::unique_ptr<Peers> peers;
    for (std::size_t r = 0; rounds.more(r, {{&ratios[0], kTargets[0]},
                                            {&ratios[1], kTargets[1]},
                                            {&ratios[2], kTargets[2]},
                                            {&ratios[3], kTargets[3]},
                                            {&burstRatios, kBurstTarget}});
         ++r) {
        peers.reset();  // one agent at a time
        peers = std::make_unique<Peers>(*home);
        Peers& at = *peers;
        Server* servers[kLinkPeers] = {&at.bareServer, &at.hopServer, &at.agentServer};
        const std::function<Clock::duration()> tripOf[kPeers] = {
            [&] { return burst(at.bareServer, 1); }, [&] { return burst(at.hopServer, 1); },
            [&] { return burst(at.agentServer, 1); }, [&] { return at.tcpPingPong.trip(); }};
        const std::function<Usage()> usageOf[kPeers] = {
            [&] { return at.bare.usage(); }, [&] { return at.hop.usage(); },
            [&] { return processUsage(at.agent.child.pid); },
            [&] { return at.tcpPingPong.usage(); }};
        std::thread([&] {
            for (const std::size_t p : bench_support::order(r, kPeers))
                for (int i = 0; i < kWarmTrips; ++i) (void)tripOf[p]();
            // Blocks of each peer in turn, so that every peer meets the placements the round
            // goes through: threads still move between CPUs as the machine's load changes.
            std::vector<double> round[2][kPeers];
            Usage used[2][kPeers];
            for (int kind = 0; kind < 2; ++kind) {
                const std::size_t block = (kind == 0 ? samples : pacedSamples) / kBlocks;
                for (std::size_t b = 0; b < kBlocks; ++b) {
                    for (const std::size_t p : bench_support::order(r + b, kPeers)) {
                        const Usage before = usageOf[p]();
                        auto next = Clock::now();
                        for (std::size_t i = 0; i < block; ++i) {
                            if (kind == 1) {
                                next += kPace;
                                std::this_thread::sleep_until(next);
                            }
                            round[kind][p].push_back(Micros(tripOf[p]()).count());
                        }
                        used[kind][p] += usageOf[p]() - before;
                    }
                }
            }
            for (std::size_t p = 0; p < kPeers; ++p) {
                backToBack[p].add(round[0][p], used[0][p]);
                paced[p].add(round[1][p], used[1][p]);
            }
            std::vector<double> tens[kLinkPeers];
            for (const std::size_t p : bench_support::order(r, kLinkPeers)) {
                for (int i = 0; i < 20; ++i) {
                    tens[p].push_back(Micros(burst(*servers[p], 10)).count());
                    burst100[p].push_back(Micros(burst(*servers[p], 100)).count());
                }
                burst10[p].insert(burst10[p].end(), tens[p].begin(), tens[p].end());
            }
            burstRatios.push_back(median(tens[2]) / median(tens[1]));
        }).join();
        ratios[0].push_back(backToBack[2].lastP50 / backToBack[1].lastP50);
        ratios[1].push_back(backToBack[2].lastCpu / backToBack[1].lastCpu);
        ratios[2].push_back(paced[2].lastP50 / paced[1].lastP50);
        ratios[3].push_back(paced[2].lastCpu / paced[1].lastCpu);
        overLimits[0].push_back(paced[2].lastP50 / paced[0].lastP50);
        overLimits[1].push_back(paced[2].lastP50 / paced[3].lastP50);
    }
    const char* names[kPeers] = {"bare WebSocket echo", "one-hop echo", "agent",
                                 "bare TCP ping-pong"};
    for (int t = 0; t < 2; ++t) {
        const Run* runs = t == 0 ? backToBack : paced;
        std::printf("== command round trip, %s (%zu rounds of fresh peers x %zu samples)\n",
                    t == 0 ? "back to back" : "one every 2 ms", ratios[0].size(),
                    t == 0 ? samples : pacedSamples);
        for (std::size_t p = 0; p < kPeers; ++p)
            line((std::string("round trip p50/p99, ") + names[p]).c_str(),
                 fmt2("%8.1f / %8.1f us", runs[p].p50(), runs[p].p99()));
        for (std::size_t p = 0; p < kPeers; ++p)
            line((std::string("CPU / switches per round trip, ") + names[p]).c_str(),
                 fmt2("%8.1f us / %.2f", runs[p].cpuPerTrip(), runs[p].switchesPerTrip()));
        const std::string pace = t == 0 ? ", back to back" : ", one every 2 ms";
        line(("agent round trip vs one-hop echo" + pace).c_str(),
             ratio(bench_support::estimate(ratios[2 * t]), kTargets[2 * t]));
        line(("agent CPU per round trip vs one-hop echo" + pace).c_str(),
             ratio(bench_support::estimate(ratios[2 * t + 1]), kTargets[2 * t + 1]));
    }
    line("agent round trip, one every 2 ms, vs bare WebSocket echo",
         bench_support::limit(bench_support::estimate(overLimits[0])));
    line("agent round trip, one every 2 ms, vs bare TCP ping-pong",
         bench_support::limit(bench_support::estimate(overLimits[1])));
    std::printf("== bursts (medians)\n");
    for (std::size_t p = 0; p < kLinkPeers; ++p)
        line((std::string("burst of 10 / 100, ") + names[p]).c_str(),
             fmt2("%8.1f / %8.1f us", median(burst10[p]), median(burst100[p])));
    line("agent burst of 10 vs one-hop echo's",
         ratio(bench_support::estimate(burstRatios), kBurstTarget));

    // The rest on the last round's agent.
    Server& agentServer = peers->agentServer;
    const Child& agent = peers->agent.child;
    // Private memory (Private_Dirty: the anonymous pages and the written ones, which the kernel
    // can neither share nor drop) is what a fault would grow; RSS, which the kernel lowers by
    // evicting file pages whenever memory is short, is only printed beside. First idle, after
    // the round trips and bursts: what a person's agent holds.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idlePrivate = agent.kb("smaps_rollup", "Private_Dirty:");
    line("idle agent private / RSS / PSS",
         fmt2("%8.0f / %.0f / %.0f kB", static_cast<double>(idlePrivate),
              static_cast<double>(agent.kb("status", "VmRSS:")),
              static_cast<double>(agent.kb("smaps_rollup", "Pss:"))));
    line(fmt2("idle private memory (target <= %.0f kB)", kIdlePrivateBound).c_str(),
         fmt2("%8.0f kB ", static_cast<double>(idlePrivate)) +
             verdict(static_cast<double>(idlePrivate) <= kIdlePrivateBound));

    // 1000 queued, then one more: its round trip.
    std::vector<double> queued;
    for (int i = 0; i < 5; ++i) {
        for (int k = 0; k < 1000; ++k) agentServer.send(kCommand);
        const auto probe = Clock::now();
        agentServer.send(kCommand);
        for (int k = 0; k < 1001; ++k) (void)agentServer.receive();
        queued.push_back(Millis(Clock::now() - probe).count());
    }
    line("round trip with 1000 commands queued", fmt2("%8.2f ms (%.1f us per queued command)",
                                                      median(queued), median(queued) * 1e3 / 1000));

    // A flood in bursts of 1000. The first ten bursts raise the queues' memory to the level the
    // bursts need, which the allocator keeps for reuse; what grows after them is what the
    // commands leave behind. The peak is the queue's high-water mark.
    const long idleHwm = agent.kb("status", "VmHWM:");
    const std::size_t floodWarm = std::min(flood, std::size_t{10000});
    Clock::duration floodTime{};
    for (std::size_t sent = 0; sent < floodWarm; sent += 1000)
        floodTime += burst(agentServer, 1000);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long warmRss = agent.kb("status", "VmRSS:");
    const long warmPrivate = agent.kb("smaps_rollup", "Private_Dirty:");
    for (std::size_t sent = floodWarm; sent < flood; sent += 1000)
        floodTime += burst(agentServer, 1000);
    const double floodS = std::chrono::duration<double>(floodTime).count();
    const long peakRss = agent.kb("status", "VmHWM:");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long afterRss = agent.kb("status", "VmRSS:");
    const long afterPrivate = agent.kb("smaps_rollup", "Private_Dirty:");
    line("flood of commands", fmt2("%8.0f commands in %.1f s", static_cast<double>(flood), floodS));
    line("peak RSS during the flood (high-water mark)",
         fmt2("%8.0f kB (%+.0f kB over the idle peak of %.0f kB)", static_cast<double>(peakRss),
              static_cast<double>(peakRss - idleHwm), static_cast<double>(idleHwm)));
    line(
        fmt2("private / RSS after the first %.0f commands", static_cast<double>(floodWarm)).c_str(),
        fmt2("%8.0f / %.0f kB", static_cast<double>(warmPrivate), static_cast<double>(warmRss)));
    line("private / RSS 1 s after the flood",
         fmt2("%8.0f / %.0f kB", static_cast<double>(afterPrivate), static_cast<double>(afterRss)));
    line(fmt2("private memory growth after the first %.0f (target <= 1024 kB)",
              static_cast<double>(floodWarm))
             .c_str(),
         fmt2("%+8.0f kB ", static_cast<double>(afterPrivate - warmPrivate)) +
             verdict(afterPrivate - warmPrivate <= 1024));

    // Whole card commands over the link (after the memory figures, which they would raise),
    // each beside its floor in the same run: the same read made in this process straight to its
    // library, plus a bare echo that answers with a reply of the same size. The three sides take
    // turns at going first, round by round; the verdict is on the rounds' own ratios, with more
    // rounds while one is near its target. As for the round trips, the agent and the echoes
    // start afresh every few rounds.
    const bench_support::Rounds cardRounds("LINK_BENCH_CARD_ROUNDS", 110, 440);
    std::printf("== card commands over the link (rounds of 10, beside their floors)\n");
    const std::string login = commandFrame("cps", R"({"command":"CPS_LOGIN","pin":"1234"})");
    const std::string cpsRead = commandFrame("cps", R"({"command":"CPS_READ"})");
    const std::string vitaleRead = commandFrame(
        "vitale", R"({"command":"VITALE_READ_WITHOUT_CPS","selectBeneficiaire":false})");
    agentServer.send(login);
    const std::string loggedIn = agentServer.receive();
    agentServer.send(cpsRead);
    const std::string cpsReply = agentServer.receive();
    agentServer.send(vitaleRead);
    const std::string vitaleReply = agentServer.receive();
    const bool cpsOk = cpsReply.find("cpsCardInfo") != std::string::npos;
    const bool vitaleOk = vitaleReply.find("vitaleInfo") != std::string::npos &&
                          vitaleReply.find("LIBELL") != std::string::npos;
    if (!cpsOk || !vitaleOk || loggedIn.find("true") == std::string::npos) {
        std::printf("a card command failed (login: %s, CPS read: %s, Vitale read: %s)\n",
                    loggedIn.find("true") != std::string::npos ? "ok" : "failed",
                    cpsOk ? "ok" : "failed", vitaleOk ? "ok" : "failed");
        return 1;
    }
    // The floors, in this process: the CPS module on the same test card, the Vitale library on
    // a scenario of its own that reads the same document.
    cps_floor::BareRead cpsFloor(mivora::cps::internal::Pkcs11Module::load(cps_floor::kModule));
    (void)vitale_floor::readTrace();  // before the floor's scenario: it makes its own
    vitale_floor::CardLibrary vitaleLibrary;
    vitaleLibrary.scenario();
    vitale_floor::FloorRead vitaleFloor;
    if (!vitaleFloor.failure().empty()) {
        std::printf("the Vitale floor cannot run: %s\n", vitaleFloor.failure().c_str());
        return 1;
    }
    peers.reset();  // one agent at a time
    /// An agent logged in to the test card, and the two echoes of its replies.
    struct CardPeers {
        CardPeers(const testing_support::TempDir& home, const std::string& login,
                  const std::string& cpsReply, const std::string& vitaleReply)
            : agent(home, agentServer),
              cpsEcho(cpsEchoServer, false, cpsReply),
              vitaleEcho(vitaleEchoServer, false, vitaleReply) {
            agentServer.send(login);
            if (agentServer.receive().find("true") == std::string::npos)
                throw std::runtime_error("the login failed");
        }
        Server agentServer, cpsEchoServer, vitaleEchoServer;
        AgentProcess agent;
        EchoPeer cpsEcho, vitaleEcho;
    };
    std::unique_ptr<CardPeers> card;
    struct CardCommand {
        const char* name;
        const std::string& frame;
        std::function<void()> floor;
        Server CardPeers::*echo;
        std::size_t replyBytes;
        std::vector<double> agent, inProcess, echoed, ratios;  // ms; ratios per round
    };
    CardCommand commands[] = {
        {"CPS_READ", cpsRead, [&] { benchmark::DoNotOptimize(cpsFloor.run()); },
         &CardPeers::cpsEchoServer, cpsReply.size()},
        {"VITALE_READ_WITHOUT_CPS (100 KB)", vitaleRead,
         [&] { benchmark::DoNotOptimize(vitaleFloor.run()); }, &CardPeers::vitaleEchoServer,
         vitaleReply.size()}};
    constexpr double kCardTarget = 1.5;
    constexpr std::size_t kRoundsPerAgent = 10;
    for (std::size_t r = 0; cardRounds.more(
             r, {{&commands[0].ratios, kCardTarget}, {&commands[1].ratios, kCardTarget}});
         ++r) {
        if (r % kRoundsPerAgent == 0) {
            card.reset();
            card = std::make_unique<CardPeers>(*home, login, cpsReply, vitaleReply);
            for (auto& c : commands)
                for (int i = 0; i < 10; ++i) {  // a started agent's first reads are slower
                    (void)burst(card->agentServer, 1, c.frame);
                    (void)burst(card.get()->*c.echo, 1, c.frame);
                }
        }
        for (auto& c : commands) {
            std::vector<double> side[3];
            for (const std::size_t k : bench_support::order(r, 3)) {
                for (int i = 0; i < 10; ++i) {
                    const auto start = Clock::now();
                    if (k == 0) {
                        (void)burst(card->agentServer, 1, c.frame);
                    } else if (k == 1) {
                        c.floor();
                    } else {
                        (void)burst(card.get()->*c.echo, 1, c.frame);
                    }
                    side[k].push_back(Millis(Clock::now() - start).count());
                }
            }
            c.agent.insert(c.agent.end(), side[0].begin(), side[0].end());
            c.inProcess.insert(c.inProcess.end(), side[1].begin(), side[1].end());
            c.echoed.insert(c.echoed.end(), side[2].begin(), side[2].end());
            c.ratios.push_back(median(side[0]) / (median(side[1]) + median(side[2])));
        }
    }
    for (const auto& c : commands) {
        std::printf(
            "%s over the link / in process / bare echo of its %zu-byte reply: "
            "%.3f / %.3f / %.3f ms\n",
            c.name, c.replyBytes, median(c.agent), median(c.inProcess), median(c.echoed));
        line((std::string(c.name) + " vs in process + echo").c_str(),
             bench_support::ratio(bench_support::estimate(c.ratios), kCardTarget));
    }

    // The I/O thread's CPU per MB of a frame reassembled whole (cap lifted), and with the cap.
    std::printf("== a frame that never ends\n");
    for (std::size_t mb : {1, 4, 16}) {
        auto cost = neverEndingFrame(mb << 20, std::size_t{1} << 30);
        line(("link I/O CPU, " + std::to_string(mb) + " MB frame, no cap").c_str(),
             fmt2("%8.2f ms (%.2f ms per MB)", cost.cpuMs, cost.cpuMs / static_cast<double>(mb)));
    }
    auto capped = neverEndingFrame(16 << 20, link::StompDecoder::kDefaultMaxFrameBytes);
    line("link I/O CPU, 16 MB sent, 64 KiB cap",
         fmt2("%8.2f ms, link closed: ", capped.cpuMs) + (capped.closed ? "yes" : "no"));
    return 0;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the bench stopped: %s\n", e.what());
        return 1;
    }
}
