#pragma once
// A scripted STOMP-over-WebSocket backend on loopback for tests, the demo and benchmarks. It has
// its own small frame parser so that a bug in the agent's codec cannot hide behind it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace peers {

using namespace std::chrono_literals;

struct PeerFrame {
    std::string command;
    std::map<std::string, std::string> headers;  // first value of each name
    std::string body;
    std::size_t connection = 0;  // 1-based connection number
};

struct TestBackendOptions {
    std::string certFile;  // PEM; set with keyFile for wss
    std::string keyFile;
    std::string heartbeat = "0,0";  // the CONNECTED frame's heart-beat header
    int rejectHandshake = 0;        // HTTP status answering the upgrade instead of 101
    bool answerConnect = true;      // send CONNECTED on CONNECT
    std::uint16_t port = 0;         // 0: a free port
    bool record = true;             // keep every frame for frames()/waitFrame()
};

class TestBackend {
  public:
    explicit TestBackend(TestBackendOptions options = {});
    ~TestBackend();
    TestBackend(const TestBackend&) = delete;
    TestBackend& operator=(const TestBackend&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    /// ws://127.0.0.1:port (or wss://localhost:port with a certificate).
    [[nodiscard]] std::string url() const;

    /// Waits until n connections have received CONNECTED.
    bool waitConnections(std::size_t n, std::chrono::milliseconds timeout = 10s);
    [[nodiscard]] std::size_t connections() const;
    /// The upgrade request headers of connection n (1-based; 0 = latest), names as sent.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> handshakeHeaders(
        std::size_t n = 0) const;
    /// Every frame received, in order.
    [[nodiscard]] std::vector<PeerFrame> frames() const;
    /// Waits for the count-th frame (1-based) matching pred; counts from the start of the log.
    std::optional<PeerFrame> waitFrame(const std::function<bool(const PeerFrame&)>& pred,
                                       std::chrono::milliseconds timeout = 10s,
                                       std::size_t count = 1);
    /// Heart-beat end-of-lines received on connection n (0 = latest).
    [[nodiscard]] std::size_t heartbeats(std::size_t n = 0) const;
    /// Close code received from the agent on connection n (0 = latest), if it sent one.
    [[nodiscard]] std::optional<int> closeCode(std::size_t n = 0) const;
    bool waitClosed(std::size_t n, std::chrono::milliseconds timeout = 10s);

    /// A MESSAGE frame to the latest connection, with the subscription id of its destination.
    void sendMessage(const std::string& destination, const std::string& body);
    /// Raw WebSocket text (or binary) message to the latest connection.
    void sendRaw(std::string bytes, bool binary = false);
    void sendError(const std::string& message, const std::string& body);
    /// Closes the latest connection's TCP socket without a close frame.
    void closeAbruptly();
    /// Called on the backend's thread, under its lock, for every frame received; reply writes raw
    /// text back on that connection.
    using OnFrame =
        std::function<void(const PeerFrame&, const std::function<void(std::string)>& reply)>;
    void setOnFrame(OnFrame onFrame);
    /// Stops or resumes the backend's heart-beats.
    void setSilent(bool silent);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace peers
