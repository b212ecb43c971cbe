#pragma once
// What the start and link benchmarks share: the SoftHSM test card the agent's CPS module reads,
// and the measuring side of the link, one blocking WebSocket server on loopback.
#include <poll.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/TempDir.hpp"

namespace bench_support {

/// The test card (PIN 1234) built in a private folder; SOFTHSM2_CONF names it from then on, for
/// this process and the agents it starts, as the agent would find a card in the reader.
class FixtureToken {
  public:
    FixtureToken() {
        const std::string script = std::string(BENCH_FIXTURES_DIR) + "/cps/make-token.sh";
        if (std::system(("bash '" + script + "' '" + dir_.path().string() + "'").c_str()) != 0)
            throw std::runtime_error("the test card could not be built");
        ::setenv("SOFTHSM2_CONF", (dir_.path() / "softhsm2.conf").c_str(), 1);
    }

  private:
    testing_support::TempDir dir_;
};

/// The backend's side of the link, one peer at a time.
class Server {
  public:
    using tcp = boost::asio::ip::tcp;
    Server() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
    [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

    /// Accepts the next peer's WebSocket; false when none came within the time.
    bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        pollfd ready{acceptor_.native_handle(), POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return false;
        tcp::socket s = acceptor_.accept();
        s.set_option(tcp::no_delay(true));
        ws_.emplace(std::move(s));
        ws_->read_message_max(64 << 20);
        ws_->auto_fragment(false);
        ws_->accept();
        ws_->text(true);
        return true;
    }
    void send(std::string_view bytes) { ws_->write(boost::asio::buffer(bytes)); }
    /// The next message, heart-beats skipped.
    std::string receive() {
        for (;;) {
            buffer_.clear();
            ws_->read(buffer_);
            std::string m = boost::beast::buffers_to_string(buffer_.data());
            if (m != "\n") return m;
        }
    }
    /// Answers CONNECT and waits for the three subscriptions: the link is ready.
    void handshakeAsBackend() {
        receive();  // CONNECT
        send("CONNECTED\nversion:1.2\nheart-beat:0,0\n\n" + std::string(1, '\0'));
        for (int subscriptions = 0; subscriptions < 3;)
            subscriptions += receive().starts_with("SUBSCRIBE\n");
    }
    void drop() {
        boost::beast::error_code ec;
        if (ws_) boost::beast::get_lowest_layer(*ws_).close(ec);
        ws_.reset();
    }

  private:
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::optional<boost::beast::websocket::stream<tcp::socket>> ws_;
    boost::beast::flat_buffer buffer_;
};

/// The middle of the figures (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/// "MET" or "MISSED" after a figure and its target.
inline const char* verdict(bool met) { return met ? "MET" : "MISSED"; }

/// A figure against its baseline and the target for their ratio.
inline std::string ratio(double value, double base, double target) {
    char b[96];
    std::snprintf(b, sizeof b, "ratio %.2f (target <= %.1f) %s", value / base, target,
                  verdict(value / base <= target));
    return b;
}

}  // namespace bench_support
