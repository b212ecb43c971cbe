#pragma once
// What the start and link benchmarks share: the SoftHSM test card the agent's CPS module reads,
// and the measuring side of the link, one blocking WebSocket server on loopback.
#include <poll.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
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

/// The median of a figure's ratios to its baseline, one per round, with the bounds that hold it
/// 95 times in 100 (order statistics: nothing assumed of the spread).
struct RatioEstimate {
    double median = 0, low = 0, high = 0;
    std::size_t rounds = 0;
};

inline RatioEstimate estimate(std::vector<double> ratios) {
    RatioEstimate e;
    e.rounds = ratios.size();
    if (ratios.empty()) return e;
    std::sort(ratios.begin(), ratios.end());
    const double n = static_cast<double>(ratios.size());
    const double spread = 1.96 * std::sqrt(n);
    const auto at = [&](double index) {
        return ratios[static_cast<std::size_t>(std::clamp(index, 0.0, n - 1))];
    };
    e.median = ratios[ratios.size() / 2];
    e.low = at(std::floor((n - spread) / 2));
    e.high = at(std::ceil((n + spread) / 2));
    return e;
}

/// Whether the bounds lie on one side of the target: another run gives the same verdict.
inline bool settled(const RatioEstimate& e, double target) {
    return e.rounds > 0 && (e.high <= target || e.low > target);
}

/// "ratio 1.21 [1.18-1.25] over 40 rounds (target <= 1.3) MET"; "near its target" in place of
/// MET or MISSED when the bounds hold the target, since another run could give either.
inline std::string ratio(const RatioEstimate& e, double target) {
    char b[128];
    std::snprintf(b, sizeof b, "ratio %.2f [%.2f-%.2f] over %zu rounds (target <= %.1f) %s",
                  e.median, e.low, e.high, e.rounds, target,
                  settled(e, target) ? verdict(e.median <= target) : "near its target");
    return b;
}

/// "ratio 2.61 [2.40-2.83] over 40 rounds (a limit: no verdict)": a figure beside what no
/// program of this design can beat, printed to be read, never judged.
inline std::string limit(const RatioEstimate& e) {
    char b[128];
    std::snprintf(b, sizeof b, "ratio %.2f [%.2f-%.2f] over %zu rounds (a limit: no verdict)",
                  e.median, e.low, e.high, e.rounds);
    return b;
}

/// How many rounds a comparison runs: at least `least`, then more until every verdict is
/// settled, at most `most`; a count in the environment variable fixes it.
class Rounds {
  public:
    Rounds(const char* variable, std::size_t least, std::size_t most) : least_(least), most_(most) {
        const char* text = std::getenv(variable);
        const long fixed = text != nullptr ? std::atol(text) : 0;
        if (fixed > 0) least_ = most_ = static_cast<std::size_t>(fixed);
    }
    /// Whether to run another round after `done`, given each verdict's ratios and target.
    [[nodiscard]] bool more(
        std::size_t done,
        std::initializer_list<std::pair<const std::vector<double>*, double>> verdicts) const {
        if (done < least_) return true;
        if (done >= most_) return false;
        return std::any_of(verdicts.begin(), verdicts.end(),
                           [](const auto& v) { return !settled(estimate(*v.first), v.second); });
    }

  private:
    std::size_t least_, most_;
};

/// The order of `sides` sides in round `round`: each round starts with the next side, so that
/// none always goes first.
inline std::vector<std::size_t> order(std::size_t round, std::size_t sides) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < sides; ++i) out.push_back((round + i) % sides);
    return out;
}

}  // namespace bench_support
