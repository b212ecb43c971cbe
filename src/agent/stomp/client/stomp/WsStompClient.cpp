/*
 * Opens a WebSocket link, directly or through an HTTP proxy, with TLS for wss, and speaks STOMP
 * over it. connectAsync() starts a coroutine that opens the TCP stream and hands it to a
 * Connection, whose run() does the handshakes, sends CONNECT and then reads until the link ends.
 * The caller's outcome hears of success at the CONNECTED frame or of an earlier failure; after
 * CONNECTED, frames and the loss go to the session handler. A connection's reads, writes and
 * timers share one strand, so its plain fields need no lock, while subscribe() and send() may come
 * from other threads.
 */
#include "agent/stomp/client/stomp/WsStompClient.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <deque>
#include <stdexcept>

#include "support/Log.hpp"

namespace mivora::agent::stomp::client::stomp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;
using asio::use_awaitable;

// Counts UTF-16 units without converting: a continuation byte (10xxxxxx) adds nothing, a lead or
// ASCII byte one, a four-byte lead two. The two bytes C3 A9 give 1, the four bytes F0 9F 98 80
// give 2. The input is not validated.
std::size_t utf16Length(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++n;  // a lead or ASCII byte starts a code point
        if (c >= 0xF0) ++n;           // beyond the basic plane: a surrogate pair
    }
    return n;
}

namespace {

struct Endpoint {
    bool secure = false;
    std::string host;
    std::string port;
    std::string hostHeader;
    std::string target;
};

// Splits a ws or wss URL into what the TCP connect, the TLS check and the upgrade request need;
// throws std::invalid_argument on any other scheme, an unparsable URL or an empty host.
Endpoint parseEndpoint(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) throw std::invalid_argument("Invalid WebSocket URL: " + url);
    const auto& u = *parsed;
    Endpoint e;
    if (u.scheme() == "wss")
        e.secure = true;
    else if (u.scheme() != "ws")
        throw std::invalid_argument("Invalid scheme: " + std::string(u.scheme()) + " in " + url);
    // The host without the brackets of an IPv6 literal, as the resolver and the certificate check
    // take it; hostHeader below keeps them.
    e.host = u.host_address();
    if (e.host.empty()) throw std::invalid_argument("No host in " + url);
    e.port = u.has_port() ? std::string(u.port()) : (e.secure ? "443" : "80");
    e.hostHeader = std::string(u.encoded_host_and_port());
    e.target = std::string(u.encoded_path());
    if (e.target.empty()) e.target = "/";
    if (u.has_query()) e.target += "?" + std::string(u.encoded_query());
    return e;
}

// Reads "sx,sy": first what the server can send, then what it wants to receive, in milliseconds. A
// missing header or comma gives 0 for both, and a part that is not wholly a positive number gives
// 0, which turns that direction off: "5000,abc" yields {5000, 0}, and so does "5000, 4000",
// because from_chars does not skip the blank.
std::pair<long, long> parseHeartbeat(std::optional<std::string_view> header) {
    if (!header) return {0, 0};
    auto comma = header->find(',');
    if (comma == std::string_view::npos) return {0, 0};
    auto number = [](std::string_view s) {
        long v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        return ec == std::errc() && p == s.data() + s.size() && v > 0 ? v : 0L;
    };
    return {number(header->substr(0, comma)), number(header->substr(comma + 1))};
}

/// Opens the TCP stream to the endpoint, or to the proxy and through a CONNECT tunnel.
asio::awaitable<beast::tcp_stream> openTcp(Strand strand, const Endpoint& e,
                                           const std::optional<support::HttpProxy>& proxy,
                                           std::chrono::milliseconds timeout) {
    tcp::resolver resolver(strand);
    beast::tcp_stream stream(strand);
    const std::string host = proxy ? proxy->host : e.host;
    const std::string port = proxy ? std::to_string(proxy->port) : e.port;
    auto results = co_await resolver.async_resolve(host, port, use_awaitable);
    // One deadline for the connect and the proxy's exchange together, not one for each step.
    stream.expires_after(timeout);
    co_await stream.async_connect(results, use_awaitable);
    if (proxy) {
        // The tunnel's target needs brackets around an IPv6 host, to tell its colons from the
        // port's: "::1" and "443" give "[::1]:443".
        const std::string authority =
            (e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host) + ":" + e.port;
        http::request<http::empty_body> req{http::verb::connect, authority, 11};
        req.set(http::field::host, authority);
        co_await http::async_write(stream, req, use_awaitable);
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        parser.skip(true);  // a CONNECT answer has no body for us
        co_await http::async_read_header(stream, buffer, parser, use_awaitable);
        const auto& res = parser.get();
        // Any 2xx status opens the tunnel: 200 / 100 is 2, while 407 / 100 is 4 and ends the
        // attempt.
        if (res.result_int() / 100 != 2)
            throw std::runtime_error(
                "HTTP proxy refused the tunnel: " + std::to_string(res.result_int()) + " " +
                std::string(res.reason()));
    }
    // The stream lives on as the link's transport; a deadline left in place would cut it later.
    stream.expires_never();
    co_return stream;
}

// One STOMP session over a plain or a TLS WebSocket. It begins unconnected, becomes open at the
// CONNECTED frame and ends once, in fail(). Must be held by a shared_ptr: pending writes keep it
// alive, timers do not.
template <class WsStream>
class Connection final : public StompSession,
                         public std::enable_shared_from_this<Connection<WsStream>> {
  public:
    Connection(WsStream ws, const Strand& strand, std::string sessionId,
               StompClientSettings settings, const std::shared_ptr<StompSessionHandler>& handler,
               WsStompClient::Outcome outcome, std::shared_ptr<void> keepAlive = {})
        : keepAlive_(std::move(keepAlive)),
          ws_(std::move(ws)),
          strand_(strand),
          sendTimer_(strand),
          readTimer_(strand),
          sessionId_(std::move(sessionId)),
          settings_(settings),
          handler_(handler),
          outcome_(std::move(outcome)) {}

    [[nodiscard]] const std::string& getSessionId() const override { return sessionId_; }
    [[nodiscard]] bool isConnected() const override { return open_.load(); }

    // Ids count up from "0" within this connection. Like send(), it throws StompSessionClosed
    // before CONNECTED and after the link's end.
    void subscribe(std::string_view destination) override {
        StompFrame f{
            "SUBSCRIBE",
            {{"id", std::to_string(subscriptions_++)}, {"destination", std::string(destination)}},
            {}};
        post(encodeFrame(f));
    }

    void send(std::string_view destination, std::string jsonBody) override {
        StompFrame f{"SEND",
                     {{"destination", std::string(destination)},
                      {"content-type", "application/json"},
                      {"content-length", std::to_string(jsonBody.size())}},
                     std::move(jsonBody)};
        post(encodeFrame(f));
    }

    // Carries the connection from the TCP stream to its end. Errors of the handshakes and of
    // reading are caught here and passed to fail(), so that they end in one report.
    asio::awaitable<void> run(const Endpoint& e, HandshakeHeaders headers) {
        auto self = this->shared_from_this();
        try {
            if constexpr (!std::is_same_v<WsStream, websocket::stream<beast::tcp_stream>>) {
                auto& tls = ws_.next_layer();
                SSL* native = tls.native_handle();
                X509_VERIFY_PARAM* param = SSL_get0_param(native);
                boost::system::error_code ec;
                // Parsing serves as a test: no error means the host is an IP literal. The
                // certificate must then carry that address, and no server name is sent, since SNI
                // takes host names only. Otherwise the name is both checked and sent.
                asio::ip::make_address(e.host, ec);
                if (!ec) {
                    X509_VERIFY_PARAM_set1_ip_asc(param, e.host.c_str());
                } else {
                    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                    X509_VERIFY_PARAM_set1_host(param, e.host.c_str(), 0);
                    SSL_set_tlsext_host_name(native, e.host.c_str());
                }
                beast::get_lowest_layer(ws_).expires_after(settings_.setupTimeout);
                co_await tls.async_handshake(ssl::stream_base::client, use_awaitable);
                // From here the WebSocket stream's own timeouts apply; the TCP stream's timer must
                // not run beside them.
                beast::get_lowest_layer(ws_).expires_never();
            }
            websocket::stream_base::timeout t{};
            t.handshake_timeout = settings_.setupTimeout;
            // No idle limit and no pings at this level: a silent peer is detected through STOMP
            // heart-beats, in armSilence().
            t.idle_timeout = websocket::stream_base::none();
            t.keep_alive_pings = false;
            ws_.set_option(t);
            // Applied to the upgrade request just before it is sent. set() replaces a header of
            // the same name, so the caller's value wins over one already there.
            ws_.set_option(websocket::stream_base::decorator(
                [headers = std::move(headers)](websocket::request_type& req) {
                    req.erase(http::field::user_agent);
                    for (const auto& [k, v] : headers) req.set(k, v);
                }));
            // Text is counted in UTF-16 units after receipt; this bound covers the widest encoding.
            ws_.read_message_max(
                std::max(settings_.maxTextMessage * 3, settings_.maxBinaryMessage));
            co_await ws_.async_handshake(e.hostHeader, e.target, use_awaitable);

            std::string connect = encodeFrame(
                StompFrame{"CONNECT",
                           {{"accept-version", "1.1,1.2"},
                            {"heart-beat", std::to_string(settings_.heartbeatSend.count()) + "," +
                                               std::to_string(settings_.heartbeatReceive.count())}},
                           {}});
            // Queued directly, since post() refuses everything until CONNECTED has set open_.
            enqueue(std::move(connect));
            armSetupTimer();
            co_await readLoop();
        } catch (const boost::system::system_error& ex) {
            // Also reached when fail() has closed the socket under a pending read; finished_ is
            // set by then and the second call does nothing.
            fail(ex.code().message());
        } catch (const std::exception& ex) {
            fail(ex.what());
        }
    }

  private:
    // The way in from any thread. A closed session is reported to the caller by the exception; if
    // the link ends between this test and the strand's turn, enqueue() drops the bytes silently.
    void post(std::string bytes) {
        if (!open_.load()) throw StompSessionClosed("The STOMP session is closed");
        asio::post(strand_, [self = this->shared_from_this(), b = std::move(bytes)]() mutable {
            self->enqueue(std::move(b));
        });
    }

    void enqueue(std::string bytes) {
        if (finished_) return;
        queue_.push_back(std::move(bytes));
        // A size of 1 means no write was running. Otherwise the completion of the current write
        // starts the next one, as a WebSocket stream allows only one write at a time.
        if (queue_.size() == 1) writeNext();
    }

    void writeNext() {
        ws_.text(true);
        // The buffer refers to the front text without copying it. More texts may be queued
        // meanwhile: push_back on a deque leaves references to its elements valid.
        ws_.async_write(asio::buffer(queue_.front()),
                        asio::bind_executor(strand_, [self = this->shared_from_this()](
                                                         beast::error_code ec, std::size_t) {
                            // fail() has emptied the queue by then, so pop_front() would have
                            // nothing to remove.
                            if (self->finished_) return;
                            if (ec) return self->fail("write failed: " + ec.message());
                            self->lastWrite_ = Clock::now();
                            self->queue_.pop_front();
                            if (!self->queue_.empty()) self->writeNext();
                        }));
    }

    // Limits the wait for the CONNECTED frame. readTimer_ is free for this: the silence check
    // takes it over only after that frame.
    void armSetupTimer() {
        readTimer_.expires_after(settings_.setupTimeout);
        readTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            // Cancelling cannot recall an expiry that is already queued, hence the look at
            // connected_ as well as at ec.
            if (ec || !self || self->connected_) return;
            self->fail("no CONNECTED frame in time");
        });
    }

    asio::awaitable<void> readLoop() {
        beast::flat_buffer buffer;
        for (;;) {
            co_await ws_.async_read(buffer, use_awaitable);
            // Any message counts as a sign of life, not just a heart-beat.
            lastRead_ = Clock::now();
            std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
            // A text is limited in UTF-16 units, a binary message in bytes. One unit takes at most
            // three bytes of UTF-8 (a four-byte character counts as two units), hence the factor
            // of 3 in the byte limit set in run().
            const bool tooBig = ws_.got_text() ? utf16Length(data) > settings_.maxTextMessage
                                               : data.size() > settings_.maxBinaryMessage;
            if (tooBig) {
                boost::system::error_code ignored;
                co_await ws_.async_close(websocket::close_code::too_big,
                                         asio::redirect_error(use_awaitable, ignored));
                throw std::runtime_error(
                    "The decoded text message was too big for the output buffer (1009)");
            }
            decoder_.feed(data);
            buffer.consume(buffer.size());
            // Carries the message out of the handler below: co_await is not allowed inside a catch
            // block, and the close has to be awaited.
            std::string protocolError;
            try {
                while (auto frame = decoder_.next()) onFrame(std::move(*frame));
                (void)decoder_.takeHeartbeats();
            } catch (const StompProtocolError& ex) {
                protocolError = ex.what();
            }
            if (!protocolError.empty()) {
                boost::system::error_code ignored;
                co_await ws_.async_close(websocket::close_code::protocol_error,
                                         asio::redirect_error(use_awaitable, ignored));
                throw std::runtime_error("Invalid STOMP frame: " + protocolError);
            }
            // The link may have ended while the frames were handled; there is nothing left to read
            // then.
            if (finished_) co_return;
        }
    }

    // Before CONNECTED, just that frame or ERROR is accepted. Afterwards MESSAGE and ERROR go to
    // the handler, RECEIPT is dropped silently and other commands are logged.
    void onFrame(StompFrame frame) {
        auto self = this->shared_from_this();
        if (!connected_) {
            if (frame.command == "CONNECTED") {
                connected_ = true;
                // Must precede afterConnected(): a handler that subscribes or sends from there
                // goes through post(), which throws while open_ is false.
                open_ = true;
                // Cancelled before startHeartbeats(), which may arm the same timer for the silence
                // check.
                readTimer_.cancel();
                startHeartbeats(frame);
                // Taken out before the call, so that the outcome is told once at most. It comes
                // ahead of afterConnected(): the caller knows the attempt has succeeded before the
                // handler uses the session.
                auto outcome = std::exchange(outcome_, nullptr);
                outcome(nullptr);
                if (auto h = handler_.lock()) h->afterConnected(self, frame);
                return;
            }
            // Thrown as a plain runtime_error, which the StompProtocolError handler in readLoop()
            // does not catch: the attempt fails with the server's message and no close frame is
            // sent.
            if (frame.command == "ERROR")
                throw std::runtime_error("STOMP ERROR frame: " +
                                         std::string(frame.header("message").value_or(frame.body)));
            throw StompProtocolError("frame before CONNECTED: " + frame.command);
        }
        if (frame.command == "MESSAGE" || frame.command == "ERROR") {
            if (auto h = handler_.lock()) h->handleFrame(self, std::move(frame));
        } else if (frame.command != "RECEIPT") {
            support::log().debug("Ignored STOMP frame {}", frame.command);
        }
    }

    // Each direction runs only if both sides want it, at the slower of the two intervals. With
    // 10000 ms configured both ways and "0,20000" from the server, a heart-beat is due after 20000
    // ms without a write and silence is not watched.
    void startHeartbeats(const StompFrame& connected) {
        auto [serverSend, serverReceive] = parseHeartbeat(connected.header("heart-beat"));
        using std::chrono::milliseconds;
        if (settings_.heartbeatSend.count() > 0 && serverReceive > 0) {
            sendInterval_ = std::max(settings_.heartbeatSend, milliseconds(serverReceive));
            lastWrite_ = Clock::now();
            armSend();
        }
        if (settings_.heartbeatReceive.count() > 0 && serverSend > 0) {
            // Three intervals of tolerance, so that one late heart-beat does not end the link:
            // 10000 ms configured against 5000 from the server gives 30000 ms.
            silenceLimit_ = 3 * std::max(settings_.heartbeatReceive, milliseconds(serverSend));
            lastRead_ = Clock::now();
            armSilence();
        }
    }

    // Sends a heart-beat only after a full interval without a write. With 10 s and a write
    // completed at 4 s, the timer fires at 10 s, finds 6 s elapsed and is set again for 14 s.
    void armSend() {
        sendTimer_.expires_at(lastWrite_ + sendInterval_);
        sendTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->finished_) return;
            if (Clock::now() - self->lastWrite_ >= self->sendInterval_) {
                // Set when the heart-beat is queued, not when it is written: armSend() would
                // otherwise compute a time already past and queue another at once.
                self->lastWrite_ = Clock::now();
                self->enqueue("\n");
            }
            self->armSend();
        });
    }

    // Works like armSend(), but on lastRead_: a read does not touch the timer, which moves its
    // deadline when it fires. A full silenceLimit_ without a message ends the link.
    void armSilence() {
        readTimer_.expires_at(lastRead_ + silenceLimit_);
        readTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->finished_) return;
            if (Clock::now() - self->lastRead_ >= self->silenceLimit_)
                return self->fail("No heart-beat received in " +
                                  std::to_string(self->silenceLimit_.count()) + " ms");
            self->armSilence();
        });
    }

    // The single end of a connection, for read, write and timer failures alike; the first call
    // wins and later ones do nothing. Runs on the strand.
    void fail(const std::string& message) {
        if (finished_) return;
        finished_ = true;
        open_ = false;
        sendTimer_.cancel();
        readTimer_.cancel();
        queue_.clear();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        // Ends the pending read with an error, which lets run() finish.
        beast::get_lowest_layer(ws_).close();
        // Chooses who is told: before CONNECTED the attempt's outcome, after it the handler, as a
        // lost connection. One failure is not reported to both.
        if (!connected_) {
            if (auto outcome = std::exchange(outcome_, nullptr))
                outcome(std::make_exception_ptr(std::runtime_error(message)));
            return;
        }
        if (auto h = handler_.lock())
            h->handleTransportError(this->shared_from_this(), TransportFailure(message, true));
    }

    // Declared ahead of ws_ and so destroyed after it.
    std::shared_ptr<void> keepAlive_;  // the TLS context the stream refers to
    WsStream ws_;
    Strand strand_;
    asio::steady_timer sendTimer_;
    asio::steady_timer readTimer_;
    std::string sessionId_;
    StompClientSettings settings_;
    std::weak_ptr<StompSessionHandler> handler_;  // the handler keeps its session: no cycle
    WsStompClient::Outcome outcome_;
    StompDecoder decoder_;
    // Encoded texts in sending order; the front one is being written.
    std::deque<std::string> queue_;
    // Atomic because isConnected() and post() read it from other threads; connected_ and finished_
    // are used on the strand alone.
    std::atomic<bool> open_{false};
    std::atomic<int> subscriptions_{0};
    // Stays true after the link has ended: it tells that CONNECTED was received, not that the link
    // is up.
    bool connected_ = false;
    bool finished_ = false;
    Clock::time_point lastRead_{};
    Clock::time_point lastWrite_{};
    std::chrono::milliseconds sendInterval_{0};
    std::chrono::milliseconds silenceLimit_{0};
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

WsStompClient::WsStompClient(asio::io_context& io, std::string sessionId,
                             StompClientSettings settings, std::optional<support::HttpProxy> proxy)
    : io_(io), sessionId_(std::move(sessionId)), settings_(settings), proxy_(std::move(proxy)) {}

void WsStompClient::connectAsync(const std::string& url, HandshakeHeaders headers,
                                 std::shared_ptr<StompSessionHandler> handler, Outcome outcome) {
    // Throws to the caller on an unusable URL, before anything is started and without calling
    // outcome. Network failures come later, through outcome.
    Endpoint endpoint = parseEndpoint(url);
    Strand strand = asio::make_strand(io_);
    std::shared_ptr<ssl::context> tls;
    if (endpoint.secure) {
        tls = std::make_shared<ssl::context>(ssl::context::tls_client);
        tls->set_default_verify_paths();
        // Requires a certificate that chains to the system's default authorities; that it belongs
        // to this host is checked in run().
        tls->set_verify_mode(ssl::verify_peer);
    }
    // Shared because both the coroutine and the connection's forward call it, one for failures of
    // the TCP stage, the other from then on.
    auto shared = std::make_shared<Outcome>(std::move(outcome));
    // Captures nothing on purpose: a coroutine's parameters are kept in its frame, whereas
    // captures would stay in this lambda, which is gone once connectAsync() returns.
    auto attempt = [](Strand strand, Endpoint e, HandshakeHeaders headers,
                      std::optional<support::HttpProxy> proxy, std::shared_ptr<ssl::context> tls,
                      std::string sessionId, StompClientSettings settings,
                      std::shared_ptr<StompSessionHandler> handler,
                      std::shared_ptr<Outcome> outcome) -> asio::awaitable<void> {
        // Until a connection object exists, this coroutine owns the outcome.
        std::optional<beast::tcp_stream> stream;
        try {
            stream.emplace(co_await openTcp(strand, e, proxy, settings.setupTimeout));
        } catch (const boost::system::system_error& ex) {
            (*outcome)(std::make_exception_ptr(std::runtime_error(ex.code().message())));
            co_return;
        } catch (const std::exception& ex) {
            (*outcome)(std::make_exception_ptr(std::runtime_error(ex.what())));
            co_return;
        }
        auto forward = [outcome](std::exception_ptr p) { (*outcome)(std::move(p)); };
        if (tls) {
            auto c =
                std::make_shared<Connection<SecureWs>>(SecureWs(std::move(*stream), *tls), strand,
                                                       sessionId, settings, handler, forward, tls);
            // run() takes the endpoint by reference; awaiting it here keeps e and the connection
            // alive until it ends.
            co_await c->run(e, std::move(headers));
        } else {
            auto c = std::make_shared<Connection<PlainWs>>(PlainWs(std::move(*stream)), strand,
                                                           sessionId, settings, handler, forward);
            co_await c->run(e, std::move(headers));
        }
    };
    // Starts the attempt on its strand and returns at once. Expected failures have gone to outcome
    // or the handler; the completion handler just logs an exception that got past them.
    asio::co_spawn(strand,
                   attempt(strand, std::move(endpoint), std::move(headers), proxy_, tls, sessionId_,
                           settings_, std::move(handler), shared),
                   [](const std::exception_ptr& p) {
                       if (p) support::log().error("Unexpected end of a link attempt");
                   });
}

}  // namespace mivora::agent::stomp::client::stomp
