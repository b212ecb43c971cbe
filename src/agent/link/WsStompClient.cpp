#include "agent/link/WsStompClient.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/HttpTunnel.hpp"
#include "support/Log.hpp"
#include "support/Sockets.hpp"
#include "support/Text.hpp"

namespace mivora::agent::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// The link's context is run by its one I/O thread: its executor serialises every handler of a
// connection already, and a strand would only add a lock and a queue to each post.
using Executor = asio::io_context::executor_type;
using Clock = std::chrono::steady_clock;
using asio::use_awaitable;
// A connection's stream, timers and coroutines name that executor's own type: no type-erased
// executor is copied, nor its work counted, at each operation.
using TcpStream = beast::basic_stream<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
template <class T = void>
using Awaitable = asio::awaitable<T, Executor>;
constexpr asio::use_awaitable_t<Executor> useTyped;

std::size_t utf16Length(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++n;  // a lead or ASCII byte starts a code point
        if (c >= 0xF0) ++n;           // beyond the basic plane: a surrogate pair
    }
    return n;
}

namespace {
constexpr std::chrono::milliseconds kLongestHeartbeat = std::chrono::hours(24);

/// A period in ms: digits only, above a day (or beyond 64 bits) taken as a day; else 0.
std::chrono::milliseconds heartbeatPeriod(std::string_view text) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || p != text.data() + text.size()) return std::chrono::milliseconds(0);
    if (ec == std::errc::result_out_of_range) return kLongestHeartbeat;
    if (ec != std::errc()) return std::chrono::milliseconds(0);
    const auto longest = static_cast<std::uint64_t>(kLongestHeartbeat.count());
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(v, longest)));
}

std::chrono::milliseconds bounded(std::chrono::milliseconds period) {
    return std::clamp(period, std::chrono::milliseconds(0), kLongestHeartbeat);
}
}  // namespace

HeartbeatPlan negotiateHeartbeat(const StompClientSettings& ours,
                                 std::optional<std::string_view> header) {
    std::chrono::milliseconds theirSend{0}, theirReceive{0};
    if (header) {
        if (auto comma = header->find(','); comma != std::string_view::npos) {
            theirSend = heartbeatPeriod(header->substr(0, comma));
            theirReceive = heartbeatPeriod(header->substr(comma + 1));
        }
    }
    // Every operand is at most a day: three times the larger cannot overflow 64-bit ms, nor a
    // steady clock's nanoseconds once added to now.
    const auto send = bounded(ours.heartbeatSend), receive = bounded(ours.heartbeatReceive);
    HeartbeatPlan plan;
    if (send.count() > 0 && theirReceive.count() > 0) plan.sendEvery = std::max(send, theirReceive);
    if (receive.count() > 0 && theirSend.count() > 0)
        plan.silenceLimit = 3 * std::max(receive, theirSend);
    return plan;
}

namespace {

struct Endpoint {
    bool secure = false;
    std::string host;
    std::string port;
    std::string hostHeader;
    std::string target;
};

/// The URL as it may appear in a log line or a failure.
std::string shown(std::string_view url) {
    return support::escapeControl(support::withoutUserInfo(url));
}

Endpoint parseEndpoint(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) throw std::invalid_argument("Invalid WebSocket URL: " + shown(url));
    const auto& u = *parsed;
    Endpoint e;
    if (u.scheme() == "wss")
        e.secure = true;
    else if (u.scheme() != "ws")
        throw std::invalid_argument("Invalid scheme: " + support::escapeControl(u.scheme()) +
                                    " in " + shown(url));
    e.host = u.host_address();
    if (e.host.empty()) throw std::invalid_argument("No host in " + shown(url));
    e.port = e.secure ? "443" : "80";
    if (u.has_port()) {
        // The resolver would wrap a larger number around to another port. (The URL parser
        // gives an empty port for one that is not digits, as in ":-1".)
        const auto text = u.port();
        unsigned value = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || p != text.data() + text.size() || value < 1 || value > 65535)
            throw std::invalid_argument("Invalid port " + support::escapeControl(text) + " in " +
                                        shown(url));
        e.port = std::to_string(value);
    }
    e.hostHeader = std::string(u.encoded_host_and_port());
    e.target = std::string(u.encoded_path());
    if (e.target.empty()) e.target = "/";
    if (u.has_query()) e.target += "?" + std::string(u.encoded_query());
    return e;
}

/// Opens the TCP stream to the endpoint, or to the proxy and through a CONNECT tunnel.
asio::awaitable<beast::tcp_stream> openTcp(Executor executor, const Endpoint& e,
                                           const std::optional<support::HttpProxy>& proxy,
                                           std::chrono::milliseconds timeout) {
    beast::tcp_stream stream(executor);
    const std::string host = proxy ? proxy->host : e.host;
    const std::string port = proxy ? std::to_string(proxy->port) : e.port;
    // An IP address needs no resolver (nor the thread it starts); the port is digits already.
    boost::system::error_code notLiteral;
    const auto address = asio::ip::make_address(host, notLiteral);
    tcp::resolver::results_type results;
    if (!notLiteral) {
        results = tcp::resolver::results_type::create(
            tcp::endpoint(address, static_cast<std::uint16_t>(std::stoul(port))), host, port);
    } else {
        tcp::resolver resolver(executor);
        results = co_await resolver.async_resolve(host, port, use_awaitable);
    }
    stream.expires_after(timeout);
    co_await support::asyncConnectCloseOnExec(stream, results);
    // A STOMP frame is one small write: Nagle would hold it until the last one is acknowledged.
    stream.socket().set_option(tcp::no_delay(true));
    if (proxy) {
        const auto answer = co_await support::requestHttpTunnel(stream, e.host, e.port);
        if (answer.status / 100 != 2)
            throw std::runtime_error(
                "HTTP proxy refused the tunnel: " + std::to_string(answer.status) + " " +
                support::escapeControl(answer.reason));
    }
    stream.expires_never();
    co_return stream;
}

/// The stream under the WebSocket library. It notes when the backend last took bytes of a write,
/// which tells a backend that reads slowly from one that reads nothing. It wipes the room it is
/// given to read into: the library reads into a buffer of its own, which keeps the messages it has
/// handed on (a PIN among them) until a later one happens to overwrite them, so that room holds
/// only such bytes.
template <class Next>
class LinkStream {
  public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    explicit LinkStream(Next next) : next_(std::move(next)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    [[nodiscard]] next_layer_type& next_layer() noexcept { return next_; }
    [[nodiscard]] const next_layer_type& next_layer() const noexcept { return next_; }
    /// When the last write took bytes, or when there was something to take after a pause.
    [[nodiscard]] Clock::time_point takenAt() const { return takenAt_; }
    void restartClock() { takenAt_ = Clock::now(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        for (const auto room : beast::buffers_range_ref(buffers))
            support::cleanse(room.data(), room.size());
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                auto executor = asio::get_associated_executor(handler, next_.get_executor());
                next_.async_write_some(
                    b,
                    asio::bind_executor(executor, [this, handler = std::move(handler)](
                                                      beast::error_code ec, std::size_t n) mutable {
                        if (n > 0) takenAt_ = Clock::now();
                        std::move(handler)(ec, n);
                    }));
            },
            token, buffers);
    }

  private:
    Next next_;
    Clock::time_point takenAt_{};
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, LinkStream<Next>& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using PlainWs = websocket::stream<LinkStream<TcpStream>>;
using TlsStream = beast::ssl_stream<TcpStream>;
using SecureWs = websocket::stream<LinkStream<TlsStream>>;

/// The library's write buffer: a message up to this size goes to the socket in one write.
constexpr std::size_t kWriteBuffer = std::size_t{128} * 1024;

/// One connection: its I/O thread alone reads and writes the WebSocket. Other threads hand their
/// frames over by posting them; the I/O thread queues them and writes one message at a time, as
/// the library asks, and the library's own frames (pongs, the close) wait for a message to end.
template <class WsStream>
class Connection final : public StompSession,
                         public std::enable_shared_from_this<Connection<WsStream>> {
    static constexpr bool kSecure = std::is_same_v<WsStream, SecureWs>;

  public:
    Connection(WsStream ws, const Executor& executor, std::string sessionId,
               StompClientSettings settings, const std::shared_ptr<StompSessionHandler>& handler,
               WsStompClient::Outcome outcome, std::shared_ptr<void> keepAlive = {})
        : keepAlive_(std::move(keepAlive)),
          ws_(std::move(ws)),
          executor_(executor),
          sendTimer_(executor),
          readTimer_(executor),
          resumeTimer_(executor),
          stallTimer_(executor),
          closeTimer_(executor),
          sessionId_(std::move(sessionId)),
          settings_(settings),
          handler_(handler),
          outcome_(std::move(outcome)),
          decoder_(settings_.maxFrameBytes),
          peerEnd_(executor) {
        settings_.maxWaitingFrames = std::max<std::size_t>(settings_.maxWaitingFrames, 1);
    }

    [[nodiscard]] const std::string& getSessionId() const override { return sessionId_; }
    [[nodiscard]] bool isConnected() const override { return open_.load(); }

    void subscribe(std::string_view destination) override {
        StompFrame f{
            "SUBSCRIBE",
            {{"id", std::to_string(subscriptions_++)}, {"destination", std::string(destination)}},
            {}};
        write(encodeFrame(f));
    }

    using StompSession::send;
    void send(std::string_view destination, std::string jsonBody,
              std::function<void()> written) override {
        // Written straight to the frame's bytes, the same as encoding a SEND frame.
        char length[24];
        const auto end = std::to_chars(length, length + sizeof length, jsonBody.size()).ptr;
        constexpr std::string_view command = "SEND\ndestination:";
        constexpr std::string_view type = "\ncontent-type:application/json\ncontent-length:";
        std::string bytes;
        bytes.reserve(command.size() + destination.size() * 2 + type.size() +
                      static_cast<std::size_t>(end - length) + 3 + jsonBody.size());
        bytes += command;
        appendEscapedHeader(bytes, destination);
        bytes += type;
        bytes.append(length, end);
        bytes += "\n\n";
        bytes += jsonBody;
        bytes += '\0';
        write(std::move(bytes), std::move(written));
    }

    void frameTaken() override {
        // Only the take that brings the count below the bound wakes the I/O thread; a read loop
        // that has not started waiting sees the count itself.
        if (untaken_.fetch_sub(1) == settings_.maxWaitingFrames)
            asio::post(executor_, [self = this->shared_from_this()] { self->wakeReading(); });
    }

    Awaitable<> run(Endpoint e, HandshakeHeaders headers) {
        auto self = this->shared_from_this();
        try {
            if constexpr (kSecure) {
                auto& tls = ws_.next_layer().next_layer();
                SSL* native = tls.native_handle();
                X509_VERIFY_PARAM* param = SSL_get0_param(native);
                boost::system::error_code ec;
                asio::ip::make_address(e.host, ec);
                if (!ec) {
                    X509_VERIFY_PARAM_set1_ip_asc(param, e.host.c_str());
                } else {
                    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                    X509_VERIFY_PARAM_set1_host(param, e.host.c_str(), 0);
                    SSL_set_tlsext_host_name(native, e.host.c_str());
                }
                beast::get_lowest_layer(ws_).expires_after(settings_.setupTimeout);
                co_await tls.async_handshake(ssl::stream_base::client, useTyped);
                beast::get_lowest_layer(ws_).expires_never();
            }
            websocket::stream_base::timeout t{};
            t.handshake_timeout = settings_.setupTimeout;
            t.idle_timeout = websocket::stream_base::none();
            t.keep_alive_pings = false;
            ws_.set_option(t);
            // The library answers a close frame once the writes before it have gone, which a
            // backend that no longer takes them never lets happen: past the high-water mark the
            // link ends at once instead. Otherwise the library then waits for the backend to end
            // the TCP connection, which a backend (or a proxy) may never do: bounded here.
            ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
                if (kind != websocket::frame_type::close) return;
                if (!writeHeld_) return boundClose(closedByBackend());
                asio::post(executor_, [weak = this->weak_from_this()] {
                    if (auto self = weak.lock()) self->fail(self->closedByBackend());
                });
            });
            ws_.set_option(websocket::stream_base::decorator(
                [headers = std::move(headers)](websocket::request_type& req) {
                    req.erase(http::field::user_agent);
                    for (const auto& [k, v] : headers) req.set(k, v);
                }));
            // The read loop bounds a message itself: the library's own bound ends the connection
            // without reading what the backend still sends, so the close code may never arrive.
            ws_.read_message_max(0);
            // A message is one frame, however long: a backend reassembles nothing, and a large
            // reply costs one write.
            ws_.auto_fragment(false);
            ws_.write_buffer_bytes(kWriteBuffer);
            co_await ws_.async_handshake(e.hostHeader, e.target, useTyped);

            std::string connect = encodeFrame(
                StompFrame{"CONNECT",
                           {{"accept-version", "1.1,1.2"},
                            {"heart-beat", std::to_string(settings_.heartbeatSend.count()) + "," +
                                               std::to_string(settings_.heartbeatReceive.count())}},
                           {}});
            enqueue(std::move(connect));
            armSetupTimer();
            co_await readLoop();
        } catch (const boost::system::system_error& ex) {
            fail(ex.code() == websocket::error::closed ? closedByBackend() : ex.code().message());
        } catch (const std::exception& ex) {
            fail(ex.what());
        }
    }

  private:
    /// A frame from any thread, handed to the I/O thread in the callers' order through the inbox:
    /// the I/O thread is woken only when the inbox was empty.
    void write(std::string bytes, std::function<void()> written = {}) {
        if (!open_.load()) throw StompSessionClosed("The STOMP session is closed");
        bool wake = false;
        {
            std::lock_guard lock(handover_);
            if (finished_) {  // ended since open_ was read: the frame goes with the connection
                if (written) asio::post(executor_, std::move(written));
                return;
            }
            wake = inbox_.empty();
            inbox_.push_back({std::move(bytes), std::move(written)});
        }
        if (executor_.running_in_this_thread())
            takeInbox();
        else if (wake)
            asio::post(executor_, [self = this->shared_from_this()] { self->takeInbox(); });
    }

    void takeInbox() {
        // The inbox and this vector take turns and keep their room: a hand-over allocates
        // nothing, unless a burst left them large.
        std::vector<Handed> taken = std::move(taken_);
        {
            std::lock_guard lock(handover_);
            taken.swap(inbox_);
        }
        for (auto& h : taken) enqueue(std::move(h.bytes), std::move(h.written));
        taken.clear();
        if (taken.capacity() <= kKeptHandovers) taken_ = std::move(taken);
    }

    /// On the I/O thread: queues a message (one handed over, or the connection's own) and starts
    /// writing when nothing is being written. Past the high-water mark the reading stops, so that
    /// the backend sends no more commands until it has taken some of their replies.
    void enqueue(std::string bytes, std::function<void()> written = {}) {
        if (finished_) {
            if (written) written();
            return;
        }
        pendingWrite_ += bytes.size();
        queue_.push_back({std::move(bytes), std::move(written)});
        if (!writeHeld_ && pendingWrite_ > settings_.pendingWriteHigh) {
            writeHeld_ = true;
            support::log().debug("Link reading held: {} bytes wait to be written", pendingWrite_);
        }
        if (writing_ || closing_) return;
        writing_ = true;
        ws_.next_layer().restartClock();
        armStall();
        writeNext();
    }

    void writeNext() {
        ws_.text(true);
        ws_.async_write(asio::buffer(queue_.front().bytes),
                        asio::bind_executor(executor_, [self = this->shared_from_this()](
                                                           beast::error_code ec, std::size_t) {
                            self->wrote(ec);
                        }));
    }

    /// The front message's write has ended.
    void wrote(beast::error_code ec) {
        if (finished_) return;
        if (ec && closing_) {
            writing_ = false;  // the close under way says why the link ends
            return;
        }
        if (ec) return fail("write failed: " + ec.message());
        lastWrite_ = Clock::now();
        pendingWrite_ -= queue_.front().bytes.size();
        const auto written = std::move(queue_.front().written);
        queue_.pop_front();
        if (written) written();
        if (writeHeld_ && pendingWrite_ <= settings_.pendingWriteLow) {
            writeHeld_ = false;
            support::log().debug("Link reading resumed: {} bytes wait to be written",
                                 pendingWrite_);
            wakeReading();
        }
        if (finished_) return;  // the frame's own action may have ended the link
        if (queue_.empty() || closing_)
            writing_ = false;
        else
            writeNext();
    }

    /// The reading is held: too many frames not taken up, or too many bytes not written.
    [[nodiscard]] bool held() const {
        return writeHeld_ || untaken_.load() >= settings_.maxWaitingFrames;
    }

    void wakeReading() {
        if (held()) return;  // held again meanwhile: the loop keeps waiting
        lastRead_ = Clock::now();
        resumeTimer_.cancel();
    }

    Awaitable<> waitWhileHeld() {
        while (held() && !finished_) {
            watchPeerEnd();
            resumeTimer_.expires_at(Clock::time_point::max());
            boost::system::error_code woken;
            co_await resumeTimer_.async_wait(asio::redirect_error(useTyped, woken));
        }
    }

    /// While the reading is held, the backend's end of the connection (its FIN, a reset) is seen
    /// without reading what it sent before: an epoll set of the connection's own watches the
    /// socket for that alone, and the I/O context watches the set.
    void watchPeerEnd() {
        if (watching_ || finished_) return;
        if (!peerEnd_.is_open()) {
            const int set = ::epoll_create1(EPOLL_CLOEXEC);
            epoll_event ev{};
            ev.events = EPOLLRDHUP;  // level-triggered; errors and hang-ups are always told
            if (set < 0 ||
                ::epoll_ctl(set, EPOLL_CTL_ADD,
                            beast::get_lowest_layer(ws_).socket().native_handle(), &ev) != 0) {
                if (set >= 0) ::close(set);
                support::log().warn("The backend's end cannot be watched while the link waits");
                return;
            }
            peerEnd_.assign(set);
        }
        watching_ = true;
        peerEnd_.async_wait(asio::posix::descriptor_base::wait_read,
                            [weak = this->weak_from_this()](beast::error_code ec) {
                                auto self = weak.lock();
                                if (!self) return;
                                self->watching_ = false;
                                if (ec || self->finished_) return;
                                // Not held: the reading sees the end itself, after what came
                                // before it.
                                if (self->held()) self->fail("The backend ended the connection");
                            });
    }

    /// While something waits to be written, a backend that takes none of it for the stall limit
    /// is not reading at all: the link is cut.
    void armStall() {
        if (stallArmed_) return;
        stallArmed_ = true;
        stallTimer_.expires_at(ws_.next_layer().takenAt() + settings_.writeStallLimit);
        stallTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (!self) return;
            self->stallArmed_ = false;
            if (ec || self->finished_ || !self->writing_) return;
            if (Clock::now() - self->ws_.next_layer().takenAt() >= self->settings_.writeStallLimit)
                return self->fail("The backend took nothing of the link's writes in " +
                                  std::to_string(self->settings_.writeStallLimit.count()) +
                                  " ms: it is not reading");
            self->armStall();
        });
    }

    void armSetupTimer() {
        readTimer_.expires_after(settings_.setupTimeout);
        readTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->connected_) return;
            self->fail("no CONNECTED frame in time");
        });
    }

    /// What the backend's close frame said, as the link's end is logged.
    [[nodiscard]] std::string closedByBackend() const {
        const auto& said = ws_.reason();
        if (said.code == websocket::close_code::none)
            return "The link was closed by the backend, without a close code";
        std::string text = "The link was closed by the backend: " + std::to_string(said.code);
        if (!said.reason.empty())
            text += " " + support::escapeControl({said.reason.data(), said.reason.size()});
        return text;
    }

    /// From a close frame sent or received, the connection ends within the close timeout: the
    /// handshake waits for the writes before the close, for the backend's answer, and then for
    /// the backend to end the TCP connection, none of which a backend is bound to do.
    void boundClose(std::string why) {
        if (closeBounded_ || finished_) return;
        closeBounded_ = true;
        closeTimer_.expires_after(settings_.closeTimeout);
        closeTimer_.async_wait(
            [weak = this->weak_from_this(), why = std::move(why)](beast::error_code ec) {
                auto self = weak.lock();
                if (ec || !self) return;
                self->fail(why);
            });
    }

    /// Sends the close frame and waits for the answer, within the close timeout: the close
    /// handshake reads and drops whatever the backend still sends. why: the link's end, logged.
    Awaitable<> closeWith(websocket::close_code code, const std::string& why) {
        closing_ = true;  // nothing more of ours is written after the close frame
        boundClose(why);
        boost::system::error_code ignored;
        co_await ws_.async_close(code, asio::redirect_error(useTyped, ignored));
    }

    Awaitable<> readLoop() {
        // A message may hold a PIN: wiped once decoded, and whatever a growth leaves behind.
        beast::basic_flat_buffer<support::WipingAllocator<char>> buffer;
        for (;;) {
            // The next message is read even while the reading is held, and handed on only once
            // it is not. Once it has come, nothing more is read until the hold ends: the
            // backend's end of the connection is still seen (watchPeerEnd), but its close frame
            // waits behind what came before it, until the reading resumes or the stall limit
            // cuts the link. A close frame read ends the connection within the close timeout.
            // Text is counted in UTF-16 units after receipt; this bound covers the widest encoding.
            const std::size_t byteBound =
                std::max(settings_.maxTextMessage * 3, settings_.maxBinaryMessage);
            bool tooBig = false;
            do {
                co_await ws_.async_read_some(buffer, byteBound + 1 - buffer.size(), useTyped);
                tooBig = buffer.size() > byteBound;
            } while (!tooBig && !ws_.is_message_done());
            lastRead_ = Clock::now();
            std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
            // The library checked the text is UTF-8, which has no more UTF-16 units than bytes:
            // only a long one needs counting.
            if (!tooBig)
                tooBig = ws_.got_text() ? data.size() > settings_.maxTextMessage &&
                                              utf16Length(data) > settings_.maxTextMessage
                                        : data.size() > settings_.maxBinaryMessage;
            if (tooBig) {
                const std::string why =
                    "The decoded text message was too big for the output buffer (1009)";
                co_await closeWith(websocket::close_code::too_big, why);
                throw std::runtime_error(why);
            }
            co_await waitWhileHeld();
            if (finished_) co_return;
            decoder_.feed(data);
            const auto read = buffer.data();
            support::cleanse(read.data(), read.size());
            buffer.consume(buffer.size());
            std::string protocolError;
            try {
                while (auto frame = decoder_.next()) onFrame(std::move(*frame));
                (void)decoder_.takeHeartbeats();
            } catch (const StompProtocolError& ex) {
                protocolError = ex.what();
            }
            if (!protocolError.empty()) {
                support::log().warn("Invalid STOMP frame from the backend, closing the link: {}",
                                    support::escapeControl(protocolError));
                const std::string why = "Invalid STOMP frame: " + protocolError;
                co_await closeWith(websocket::close_code::protocol_error, why);
                throw std::runtime_error(why);
            }
            if (finished_) co_return;
        }
    }

    void onFrame(StompFrame frame) {
        auto self = this->shared_from_this();
        if (!connected_) {
            if (frame.command == "CONNECTED") {
                connected_ = true;
                open_ = true;
                readTimer_.cancel();
                startHeartbeats(frame);
                auto outcome = std::exchange(outcome_, nullptr);
                outcome(nullptr);
                if (auto h = handler_.lock()) h->afterConnected(self, frame);
                return;
            }
            if (frame.command == "ERROR")
                throw std::runtime_error(
                    "STOMP ERROR frame: " +
                    support::escapeControl(frame.header("message").value_or(frame.body)));
            throw StompProtocolError("frame before CONNECTED: " +
                                     support::escapeControl(frame.command));
        }
        if (frame.command == "MESSAGE" || frame.command == "ERROR") {
            if (auto h = handler_.lock()) {
                ++untaken_;
                h->handleFrame(self, std::move(frame));
            }
        } else if (frame.command != "RECEIPT") {
            support::log().debug("Ignored STOMP frame {}", support::escapeControl(frame.command));
        }
    }

    void startHeartbeats(const StompFrame& connected) {
        const auto plan = negotiateHeartbeat(settings_, connected.header("heart-beat"));
        if (plan.sendEvery.count() > 0) {
            sendInterval_ = plan.sendEvery;
            lastWrite_ = Clock::now();
            armSend();
        }
        if (plan.silenceLimit.count() > 0) {
            silenceLimit_ = plan.silenceLimit;
            lastRead_ = Clock::now();
            armSilence();
        }
    }

    void armSend() {
        sendTimer_.expires_at(lastWrite_ + sendInterval_);
        sendTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->finished_) return;
            if (Clock::now() - self->lastWrite_ >= self->sendInterval_) {
                self->lastWrite_ = Clock::now();
                self->enqueue("\n");
            }
            self->armSend();
        });
    }

    void armSilence() {
        readTimer_.expires_at(lastRead_ + silenceLimit_);
        readTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->finished_) return;
            // Not reading: the backend's silence cannot be told.
            if (self->held()) self->lastRead_ = Clock::now();
            if (Clock::now() - self->lastRead_ >= self->silenceLimit_)
                return self->fail("No heart-beat received in " +
                                  std::to_string(self->silenceLimit_.count()) + " ms");
            self->armSilence();
        });
    }

    void fail(const std::string& message) {
        if (finished_) return;
        // Whoever waits for a frame that will not be written now is told so.
        std::vector<std::function<void()>> unwritten;
        {
            std::lock_guard lock(handover_);  // no frame is handed over after this
            finished_ = true;
            for (auto& h : inbox_)
                if (h.written) unwritten.push_back(std::move(h.written));
            inbox_.clear();
        }
        for (auto& o : queue_)
            if (o.written) unwritten.push_back(std::exchange(o.written, nullptr));
        open_ = false;
        sendTimer_.cancel();
        readTimer_.cancel();
        resumeTimer_.cancel();
        stallTimer_.cancel();
        closeTimer_.cancel();
        beast::error_code ignored;
        peerEnd_.close(ignored);
        // A write under way still refers to the front message until its handler has run: that
        // message stays until the connection goes, the others are freed now.
        if (writing_ && !queue_.empty())
            queue_.erase(std::next(queue_.begin()), queue_.end());
        else
            queue_.clear();
        pendingWrite_ = 0;
        writeHeld_ = false;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
        for (auto& told : unwritten) told();
        if (!connected_) {
            if (auto outcome = std::exchange(outcome_, nullptr))
                outcome(std::make_exception_ptr(std::runtime_error(message)));
            return;
        }
        if (auto h = handler_.lock())
            h->handleTransportError(this->shared_from_this(), TransportFailure(message, true));
    }

    std::shared_ptr<void> keepAlive_;  // the TLS context the stream refers to
    WsStream ws_;
    Executor executor_;
    Timer sendTimer_;
    Timer readTimer_;
    Timer resumeTimer_;  // wakes a held read loop
    Timer stallTimer_;   // a backend that takes nothing of what waits for it
    Timer closeTimer_;   // the close handshake's bound
    std::string sessionId_;
    StompClientSettings settings_;
    std::weak_ptr<StompSessionHandler> handler_;  // the handler keeps its session: no cycle
    WsStompClient::Outcome outcome_;
    StompDecoder decoder_;
    // What other threads hand over, in their order, each frame with its `written` action.
    std::mutex handover_;
    struct Handed {
        std::string bytes;
        std::function<void()> written;
    };
    std::vector<Handed> inbox_;
    std::vector<Handed> taken_;  // the I/O thread's, between two hand-overs
    static constexpr std::size_t kKeptHandovers = 64;
    std::atomic<bool> finished_{false};  // set on the I/O thread only
    // The write side, the I/O thread's alone.
    struct Outgoing {
        std::string bytes;
        std::function<void()> written;
    };
    std::deque<Outgoing> queue_;
    bool writing_ = false;  // the front message is being written
    std::size_t pendingWrite_ = 0;
    bool writeHeld_ = false;  // the reading waits for the queue to go below its low-water mark
    bool stallArmed_ = false;
    bool closing_ = false;       // the link's close frame is on its way
    bool closeBounded_ = false;  // the close handshake's bound is running
    std::atomic<bool> open_{false};
    std::atomic<int> subscriptions_{0};
    bool connected_ = false;
    std::atomic<std::size_t> untaken_{0};                     // frames handed on, not taken up yet
    asio::posix::basic_stream_descriptor<Executor> peerEnd_;  // see watchPeerEnd
    bool watching_ = false;
    Clock::time_point lastRead_{};
    Clock::time_point lastWrite_{};
    std::chrono::milliseconds sendInterval_{0};
    std::chrono::milliseconds silenceLimit_{0};
};

void noteEnd(const std::exception_ptr& p) {
    if (p) support::log().error("Unexpected end of a link attempt");
}

/// Runs the connection as a coroutine of its own executor's type; what it finishes with holds
/// the connection until then, as the coroutine refers to it.
template <class C>
void startRun(const Executor& executor, const std::shared_ptr<C>& c, Endpoint e,
              HandshakeHeaders headers) {
    asio::co_spawn(executor, c->run(std::move(e), std::move(headers)),
                   [c](const std::exception_ptr& p) { noteEnd(p); });
}

}  // namespace

WsStompClient::WsStompClient(asio::io_context& io, std::string sessionId,
                             StompClientSettings settings, std::optional<support::HttpProxy> proxy)
    : io_(io), sessionId_(std::move(sessionId)), settings_(settings), proxy_(std::move(proxy)) {}

void WsStompClient::connectAsync(const std::string& url, HandshakeHeaders headers,
                                 std::shared_ptr<StompSessionHandler> handler, Outcome outcome) {
    Endpoint endpoint = parseEndpoint(url);
    Executor executor = io_.get_executor();
    std::shared_ptr<ssl::context> tls;
    if (endpoint.secure) {
        tls = std::make_shared<ssl::context>(ssl::context::tls_client);
        // What the backend sends may hold a PIN: OpenSSL wipes its copy once it is handed on.
        SSL_CTX_set_options(tls->native_handle(), SSL_OP_CLEANSE_PLAINTEXT);
        tls->set_default_verify_paths();
        tls->set_verify_mode(ssl::verify_peer);
    }
    auto shared = std::make_shared<Outcome>(std::move(outcome));
    auto attempt = [](Executor executor, Endpoint e, HandshakeHeaders headers,
                      std::optional<support::HttpProxy> proxy, std::shared_ptr<ssl::context> tls,
                      std::string sessionId, StompClientSettings settings,
                      std::shared_ptr<StompSessionHandler> handler,
                      std::shared_ptr<Outcome> outcome) -> asio::awaitable<void> {
        // Until a connection object exists, this coroutine owns the outcome.
        std::optional<TcpStream> stream;
        try {
            auto opened = co_await openTcp(executor, e, proxy, settings.setupTimeout);
            // Opened as the general stream type, carried on as the connection's own.
            tcp::socket socket = opened.release_socket();
            const auto protocol = socket.local_endpoint().protocol();
            stream.emplace(executor);
            stream->socket().assign(protocol, socket.release());
        } catch (const boost::system::system_error& ex) {
            (*outcome)(std::make_exception_ptr(std::runtime_error(ex.code().message())));
            co_return;
        } catch (const std::exception& ex) {
            (*outcome)(std::make_exception_ptr(std::runtime_error(ex.what())));
            co_return;
        }
        auto forward = [outcome](std::exception_ptr p) { (*outcome)(std::move(p)); };
        if (tls) {
            auto c = std::make_shared<Connection<SecureWs>>(
                SecureWs(TlsStream(std::move(*stream), *tls)), executor, sessionId, settings,
                handler, forward, tls);
            startRun(executor, c, std::move(e), std::move(headers));
        } else {
            auto c = std::make_shared<Connection<PlainWs>>(PlainWs(std::move(*stream)), executor,
                                                           sessionId, settings, handler, forward);
            startRun(executor, c, std::move(e), std::move(headers));
        }
    };
    asio::co_spawn(executor,
                   attempt(executor, std::move(endpoint), std::move(headers), proxy_, tls,
                           sessionId_, settings_, std::move(handler), shared),
                   [](const std::exception_ptr& p) { noteEnd(p); });
}

}  // namespace mivora::agent::link
