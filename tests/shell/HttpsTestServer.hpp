#pragma once
// A small HTTPS server on loopback for the update and diagnosis tests: each request gets the
// answer set for it, or none at all, or bytes that are not HTTP.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shelltest {

class HttpsTestServer {
  public:
    enum class Mode { Answer, Silent, NotHttp };

    HttpsTestServer(const std::string& certFile, const std::string& keyFile);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    void answer(int status, std::string body, std::string location = "");
    void mode(Mode m) { mode_.store(m); }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string url(const std::string& target = "/") const;
    /// The targets asked for, in order.
    [[nodiscard]] std::vector<std::string> targets() const;

  private:
    void serve();

    struct Impl;
    Impl* impl_;
    std::uint16_t port_ = 0;
    std::atomic<Mode> mode_{Mode::Answer};
    mutable std::mutex mutex_;
    int status_ = 200;
    std::string body_;
    std::string location_;
    std::vector<std::string> targets_;
    std::thread thread_;
};

}  // namespace shelltest
