#pragma once
// Shared helpers of the link tests: a recording STOMP handler, a test CA made with openssl, and a
// tinyproxy on a free loopback port.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/link/StompSession.hpp"

// Declared here so that the aliases below hold whichever headers a test includes.
namespace mivora::agent::commands {}
namespace mivora::agent::stomp::client::stomp {}

namespace linktest {

using namespace std::chrono_literals;
namespace commands = mivora::agent::commands;
namespace link = mivora::agent::link;
namespace stomp = mivora::agent::stomp::client::stomp;

/// Waits on a predicate over state guarded by one mutex.
class Waiter {
  public:
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock l(mutex);
        return cv.wait_for(l, timeout, pred);
    }
    template <class F>
    void update(F f) {
        {
            std::lock_guard l(mutex);
            f();
        }
        cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
};

/// Records what the STOMP layer reports.
class RecordingHandler : public link::StompSessionHandler {
  public:
    void afterConnected(const std::shared_ptr<link::StompSession>& s,
                        const link::StompFrame&) override;
    void handleFrame(const std::shared_ptr<link::StompSession>&, link::StompFrame frame) override;
    void handleTransportError(const std::shared_ptr<link::StompSession>&,
                              const link::TransportFailure& f) override;

    Waiter w;
    std::shared_ptr<link::StompSession> session;
    std::vector<link::StompFrame> frames;
    std::vector<std::string> losses;
};

/// A private temporary folder, removed at the end.
struct TempDir {
    TempDir();
    ~TempDir();
    std::filesystem::path path;
};

/// A CA and a server certificate for "localhost" signed by it, plus a self-signed one.
struct TestCa {
    TestCa();
    TempDir dir;
    std::string caFile, certFile, keyFile, strangerCertFile, strangerKeyFile;
};

/// A tinyproxy bound to 127.0.0.1 on a free port; with a user, it asks for Basic credentials.
class Tinyproxy {
  public:
    explicit Tinyproxy(std::optional<std::string> basicAuthUser = std::nullopt);
    ~Tinyproxy();
    [[nodiscard]] std::uint16_t port() const { return port_; }
    /// CONNECT requests it has logged.
    [[nodiscard]] std::size_t connectCount() const;

  private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

std::uint16_t freePort();

}  // namespace linktest
