// The link under a flood of commands from a backend that reads the replies more slowly than it
// sends the commands: pressure, not loss. Its write marks and socket buffers are set low, so that
// a few thousand commands show what the default 1 MiB mark needs hundreds of thousands for.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/EventWaiter.hpp"
#include "link/AgentFixture.hpp"
#include "link/FramePeer.hpp"
#include "link/SocketProbe.hpp"

// Under AddressSanitizer freed memory is held back for a while: the figure would be its.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

namespace {

using namespace std::chrono_literals;
using linktest::FramePeer;

/// A "Name:   123 kB" line of this process's /proc status, in kB.
long statusKb(const std::string& name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    return -1;
}

constexpr std::size_t kFlood = 6000;

const std::string kCommand = [] {
    std::string frame = std::string("MESSAGE\ndestination:/topic/cps/") + linktest::kSessionId +
                        "\nsubscription:0\nmessage-id:m\n\n"
                        R"({"command":"CPS_IS_AVAILABLE"})" +
                        std::string(1, '\0');
    frame.insert(frame.find("\n\n"), "\nx:" + std::string(150 - 3 - frame.size(), 'p'));
    return frame;
}();

/// n commands as the peer writes them, in messages of one frame each.
std::string commands(std::size_t n) {
    const std::string one = FramePeer::textFrame(kCommand);
    std::string bytes;
    bytes.reserve(one.size() * n);
    for (std::size_t i = 0; i < n; ++i) bytes += one;
    return bytes;
}

bool isReply(const std::string& text, std::string_view topic) {
    return text.starts_with("SEND\ndestination:/messages/" + std::string(topic) + "/");
}

TEST(ReplyFlood, aBackendThatReadsSlowerThanItSendsGetsEveryAnswerOnTheSameLink) {
    ASSERT_EQ(kCommand.size(), 150u);
    // Small buffers on both sides: the sender's progress follows the link's reading.
    FramePeer peer({.receiveBuffer = 16 * 1024, .sendBuffer = 16 * 1024});
    peers::TestBackend unused;
    linktest::AgentFixture::Configuration::Settings settings;
    settings.baseUrl = peer.url();
    linktest::link::StompClientSettings link;
    link.pendingWriteHigh = 16 * 1024;
    link.pendingWriteLow = 4 * 1024;
    linktest::AgentFixture agent(unused, settings, false, link);
    try {
        peer.acceptStomp();
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    for (const int fd : linktest::socketsOnPort(peer.port(), true)) {
        const int bytes = 16 * 1024;
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
    }
    for (int subscriptions = 0; subscriptions < 3;)
        subscriptions += peer.readText().starts_with("SUBSCRIBE\n");
    ASSERT_TRUE(peer.readText().starts_with("SEND\ndestination:/messages/openSession"));

    // A first round, so that the worker thread and its memory exist before the idle figure.
    // Written while the replies are read: the link holds its reading long before 1000.
    std::thread first([&] { peer.writeRaw(commands(1000)); });
    for (int i = 0; i < 1000; ++i) {
        const bool reply = isReply(peer.readText(), "cps");
        EXPECT_TRUE(reply);
        if (!reply) break;
    }
    first.join();
    const long idleKb = statusKb("VmRSS");

    // Sent in batches, each told as it has gone: the link takes no more once it holds its reading.
    testing_support::EventWaiter batches;
    std::atomic<bool> allSent{false};
    std::thread sender([&] {
        const std::string batch = commands(100);
        try {
            for (std::size_t sent = 0; sent < kFlood; sent += 100) {
                peer.writeRaw(batch);
                batches.notify();
            }
            // Last, on the Vitale topic: its reply comes after every other one.
            peer.writeRaw(FramePeer::textFrame(
                std::string(kCommand).replace(kCommand.find("/cps/"), 5, "/vitale/")));
        } catch (const std::exception&) {
            // the link was closed: the reader tells
        }
        allSent = true;
        batches.notify();
    });
    // The backend reads in spells: it takes the replies as they come, but three times it stops
    // taking them until the link stops taking commands (no batch goes for a second), or until
    // every command is sent, which a link that does not hold its reading lets happen, its
    // replies waiting in memory.
    int spellsEndedBySending = 0;
    const auto stopped = [&] {
        for (;;) {
            const auto told = batches.count();
            if (allSent) {
                ++spellsEndedBySending;
                return;
            }
            if (!batches.waitFor(told + 1, 1s)) return;
        }
    };
    const auto started = std::chrono::steady_clock::now();
    std::size_t answers = 0;
    std::string fault;
    try {
        for (;;) {
            const std::string text = peer.readText();
            if (isReply(text, "vitale")) break;
            if (!isReply(text, "cps"))
                throw std::runtime_error("not a reply: " + text.substr(0, 80));
            ++answers;
            if (answers == 300 || answers == 1800 || answers == 3300) stopped();
        }
    } catch (const std::exception& e) {
        fault = e.what();  // a closed link among them
    }
    sender.join();
    EXPECT_EQ(fault, "");
    EXPECT_EQ(answers, kFlood) << "each command answered once, in order, on the same link";
    EXPECT_EQ(spellsEndedBySending, 0) << "the link took no more commands while replies waited";
    const long peakKb = statusKb("VmHWM");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::printf("%zu commands answered in %lld ms, peak %ld kB over an idle %ld kB\n", answers,
                static_cast<long long>(took.count()), peakKb - idleKb, idleKb);
    EXPECT_LE(peakKb - idleKb, 2 * 1024) << "idle " << idleKb << " kB, peak " << peakKb << " kB";
}

}  // namespace
