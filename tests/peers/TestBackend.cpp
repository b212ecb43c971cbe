#include "peers/TestBackend.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <deque>
#include <thread>
#include <variant>

namespace peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

/// The peer's own reading of STOMP text: frames end at NUL, EOLs between frames are heart-beats.
struct PeerParser {
    // Bytes of an unfinished frame stay here between calls, so a frame may be split over several
    // WebSocket messages.
    std::string pending;
    // Returns the number of line feeds found between frames and hands over each complete frame.
    // For "\n\nCONNECT\n\n", a NUL and "\n", the first pass counts 2 and emits CONNECT, the second
    // counts 1 more and finds no NUL, so the result is 3.
    template <class OnFrame>
    std::size_t feed(std::string_view data, OnFrame&& onFrame) {
        std::size_t beats = 0;
        pending.append(data);
        for (;;) {
            std::size_t i = 0;
            while (i < pending.size() && (pending[i] == '\n' || pending[i] == '\r')) {
                // A carriage return is skipped but not counted, so "\r\n" is one heart-beat.
                if (pending[i] == '\n') ++beats;
                ++i;
            }
            pending.erase(0, i);
            // The first NUL ends the frame whatever content-length says, so a body containing a
            // NUL would be cut there.
            auto nul = pending.find('\0');
            if (nul == std::string::npos) return beats;
            std::string text = pending.substr(0, nul);
            pending.erase(0, nul + 1);
            PeerFrame f;
            // The first empty line parts head from body; without one the whole text is head and
            // the body stays empty.
            auto blank = text.find("\n\n");
            std::string head = text.substr(0, blank == std::string::npos ? text.size() : blank);
            f.body = blank == std::string::npos ? "" : text.substr(blank + 2);
            std::size_t start = 0;
            bool first = true;
            while (start <= head.size()) {
                auto nl = head.find('\n', start);
                std::string line =
                    head.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
                if (first) {
                    f.command = line;
                    first = false;
                } else if (auto c = line.find(':'); c != std::string::npos) {
                    // Splits at the first colon, so "destination:/a:b" gives the value "/a:b".
                    // emplace ignores a name that is already present, which keeps the first value.
                    f.headers.emplace(line.substr(0, c), line.substr(c + 1));
                }
                if (nl == std::string::npos) break;
                start = nl + 1;
            }
            onFrame(std::move(f));
        }
    }
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// Lets Impl keep plain and TLS connections in one list. The io thread changes these fields under
// Impl::mutex and test threads read them under it; the io thread may read closed without the lock
// because no other thread writes it.
struct ConnBase {
    virtual ~ConnBase() = default;
    virtual void write(std::string bytes, bool binary) = 0;
    virtual void abort() = 0;
    std::size_t number = 0;
    std::vector<std::pair<std::string, std::string>> handshake;
    std::map<std::string, std::string> subscriptions;  // destination -> id
    std::size_t heartbeats = 0;
    std::optional<int> closeCode;
    bool closed = false;
    bool connected = false;
};

struct TestBackend::Impl : std::enable_shared_from_this<TestBackend::Impl> {
    TestBackendOptions options;
    std::optional<asio::ssl::context> tls;  // outlives the connections that refer to it
    // Pending handlers and suspended coroutines hold shared pointers to connections and are
    // destroyed with io, so io must stay declared after tls.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    mutable std::mutex mutex;
    std::condition_variable cv;
    // Connections are appended and not removed, so a number stays valid, and its state readable,
    // after the connection has closed.
    std::vector<std::shared_ptr<ConnBase>> conns;
    std::vector<PeerFrame> log;
    bool silent = false;
    TestBackend::OnFrame onFrame;

    // The caller must hold mutex. With three connections, 0 and 3 both give conns[2], while 4
    // gives null.
    std::shared_ptr<ConnBase> conn(std::size_t n) const {
        if (conns.empty()) return nullptr;
        if (n == 0) return conns.back();
        return n <= conns.size() ? conns[n - 1] : nullptr;
    }

    template <class Ws>
    struct Conn : ConnBase, std::enable_shared_from_this<Conn<Ws>> {
        Impl& owner;
        Ws ws;
        std::deque<std::pair<std::string, bool>> queue;
        asio::steady_timer beat;
        PeerParser parser;
        Conn(Impl& o, Ws w) : owner(o), ws(std::move(w)), beat(o.io) {}

        // Callable from any thread, also with the mutex held, because it only posts. The posted
        // handler starts a write only when its message is alone in the queue; otherwise the
        // running write's completion picks it up.
        void write(std::string bytes, bool binary) override {
            asio::post(owner.io,
                       [self = this->shared_from_this(), b = std::move(bytes), binary]() mutable {
                           if (self->closed) return;
                           self->queue.emplace_back(std::move(b), binary);
                           if (self->queue.size() == 1) self->next();
                       });
        }
        // Beast allows one outstanding write per stream. The front element must stay in the queue
        // until completion because the buffer points into it; appending to a deque does not move
        // it.
        void next() {
            ws.binary(queue.front().second);
            ws.async_write(asio::buffer(queue.front().first),
                           [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               // The failed message stays at the front, so later ones are queued
                               // but not started.
                               if (ec) return;
                               self->queue.pop_front();
                               if (!self->queue.empty()) self->next();
                           });
        }
        // Shutting down the socket makes the pending read in run() fail, and that marks the
        // connection closed.
        void abort() override {
            asio::post(owner.io, [self = this->shared_from_this()] {
                beast::error_code ec;
                beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
                beast::get_lowest_layer(self->ws).close();
            });
        }
        void heartbeat(long period) {
            // Setting a new expiry cancels a wait still pending, so a second CONNECT replaces the
            // running timer chain instead of adding another.
            beat.expires_after(std::chrono::milliseconds(period));
            beat.async_wait([self = this->shared_from_this(), period](beast::error_code ec) {
                // The closed check is needed besides ec: a timer that had already expired when
                // run() cancelled it still arrives without an error.
                if (ec || self->closed) return;
                bool silent;
                {
                    std::lock_guard l(self->owner.mutex);
                    silent = self->owner.silent;
                }
                if (!silent) self->write("\n", false);
                // Re-arms even while silent, so heart-beats resume at the next tick once
                // setSilent(false) is called.
                self->heartbeat(period);
            });
        }

        asio::awaitable<void> run() {
            // Keeps the connection alive for as long as the coroutine exists.
            auto self = this->shared_from_this();
            try {
                // Must be decided at compile time, since the plain stream's next layer has no TLS
                // handshake to call.
                if constexpr (std::is_same_v<Ws, SecureWs>)
                    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                             use_awaitable);
                beast::flat_buffer buffer;
                http::request<http::string_body> req;
                // The upgrade request is read by hand so its headers can be kept even when the
                // handshake is then rejected; async_accept() below takes the parsed request
                // instead of reading one.
                co_await http::async_read(ws.next_layer(), buffer, req, use_awaitable);
                {
                    std::lock_guard l(owner.mutex);
                    for (const auto& f : req)
                        handshake.emplace_back(std::string(f.name_string()),
                                               std::string(f.value()));
                }
                if (owner.options.rejectHandshake) {
                    http::response<http::string_body> res{
                        static_cast<http::status>(owner.options.rejectHandshake), 11};
                    res.body() = "rejected";
                    res.prepare_payload();
                    co_await http::async_write(ws.next_layer(), res, use_awaitable);
                    // Jumps to the common ending, so a rejected connection counts as closed but
                    // not as connected.
                    throw std::runtime_error("rejected");
                }
                ws.read_message_max(16 * 1024 * 1024);
                // Sends each queued message as a single WebSocket frame.
                ws.auto_fragment(false);
                // Record the close code when the frame arrives: a write of ours still in flight
                // can end the connection before the read loop sees the close complete.
                ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
                    if (kind != websocket::frame_type::close) return;
                    std::lock_guard l(owner.mutex);
                    if (ws.reason().code != websocket::close_code::none)
                        closeCode = static_cast<int>(ws.reason().code);
                });
                co_await ws.async_accept(req, use_awaitable);
                for (;;) {
                    beast::flat_buffer msg;
                    co_await ws.async_read(msg, use_awaitable);
                    std::string data = beast::buffers_to_string(msg.data());
                    std::vector<PeerFrame> got;
                    std::size_t beats =
                        parser.feed(data, [&](PeerFrame f) { got.push_back(std::move(f)); });
                    // Taken after the read completes and released at the end of each pass. It must
                    // not be held across a co_await, as the close callback takes the same mutex
                    // during a read.
                    std::lock_guard l(owner.mutex);
                    heartbeats += beats;
                    for (auto& f : got) {
                        f.connection = number;
                        if (f.command == "SUBSCRIBE")
                            subscriptions[f.headers["destination"]] = f.headers["id"];
                        if ((f.command == "CONNECT" || f.command == "STOMP") &&
                            owner.options.answerConnect) {
                            // Queued before onFrame runs, so CONNECTED goes out ahead of any reply
                            // from the callback. The NUL is appended as a one-character string
                            // because a "\0" literal would add nothing.
                            write("CONNECTED\nversion:1.2\nheart-beat:" + owner.options.heartbeat +
                                      "\n\n" + std::string(1, '\0'),
                                  false);
                            // Means that the reply has been queued, not that the client has read
                            // it.
                            connected = true;
                            // Sends its own heart-beats only at a sane period: the header
                            // may hold values meant to break the agent.
                            long sx = 0;
                            const auto& hb = owner.options.heartbeat;
                            // Reads the number before the comma: "5000,0" gives a beat every 5000
                            // ms, "0,0" gives none. Text that is not a number, or one too large
                            // for long, leaves sx at 0.
                            std::from_chars(hb.data(), hb.data() + hb.find(','), sx);
                            if (sx > 0 && sx <= 3'600'000) heartbeat(sx);
                        }
                        if (owner.onFrame)
                            owner.onFrame(f, [this](std::string b) { write(std::move(b), false); });
                        // The move comes last because the callback still needs the frame. Waiters
                        // are notified after the whole batch, so a frame they see has already been
                        // through onFrame.
                        if (owner.options.record) owner.log.push_back(std::move(f));
                    }
                    owner.cv.notify_all();
                }
            } catch (const std::exception&) {
            }
            // Every ending arrives here: a close, a read error, a failed handshake or a rejection.
            // Setting closed and notifying under the lock is what releases waitClosed().
            std::lock_guard l(owner.mutex);
            closed = true;
            // Fallback for a code that the control callback has not stored.
            if (!closeCode && ws.reason().code != websocket::close_code::none)
                closeCode = static_cast<int>(ws.reason().code);
            beat.cancel();
            owner.cv.notify_all();
        }
    };

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            tcp::socket s = co_await acceptor.async_accept(use_awaitable);
            s.set_option(tcp::no_delay(true));
            std::shared_ptr<ConnBase> c;
            if (tls) {
                auto conn = std::make_shared<Conn<SecureWs>>(
                    *this, SecureWs(beast::tcp_stream(std::move(s)), *tls));
                asio::co_spawn(io, conn->run(), asio::detached);
                c = conn;
            } else {
                auto conn = std::make_shared<Conn<PlainWs>>(
                    *this, PlainWs(beast::tcp_stream(std::move(s))));
                asio::co_spawn(io, conn->run(), asio::detached);
                c = conn;
            }
            std::lock_guard l(mutex);
            conns.push_back(c);
            // The number is the size after the append, so it starts at 1. run() cannot reach a
            // frame before this is set, because both coroutines share the single io thread and
            // run() first has to wait for the upgrade request.
            c->number = conns.size();
        }
    }
};

// TLS is configured before acceptLoop() starts because the loop picks the stream type from tls. A
// bad certificate or an occupied port throws before the thread is created, so no running thread is
// left behind.
TestBackend::TestBackend(TestBackendOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    if (!impl_->options.certFile.empty()) {
        impl_->tls.emplace(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(impl_->options.certFile);
        impl_->tls->use_private_key_file(impl_->options.keyFile, asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), impl_->options.port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // The pending accept is the work that keeps io.run() from returning, so it is spawned before
    // the thread starts.
    asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

TestBackend::~TestBackend() {
    // Stopping makes run() return without finishing pending operations; the join must follow,
    // since destroying a joinable thread ends the program.
    impl_->io.stop();
    impl_->thread.join();
}

// Asks the socket rather than the options, so port 0 yields the port the system chose.
std::uint16_t TestBackend::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestBackend::url() const {
    return (impl_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port());
}

bool TestBackend::waitConnections(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(impl_->mutex);
    return impl_->cv.wait_for(l, timeout, [&] {
        std::size_t c = 0;
        // connected is not reset on close, so connections that have since ended still count.
        for (const auto& x : impl_->conns) c += x->connected;
        return c >= n;
    });
}

std::size_t TestBackend::connections() const {
    std::lock_guard l(impl_->mutex);
    return impl_->conns.size();
}

std::vector<std::pair<std::string, std::string>> TestBackend::handshakeHeaders(
    std::size_t n) const {
    std::lock_guard l(impl_->mutex);
    auto c = impl_->conn(n);
    return c ? c->handshake : std::vector<std::pair<std::string, std::string>>{};
}

std::vector<PeerFrame> TestBackend::frames() const {
    std::lock_guard l(impl_->mutex);
    return impl_->log;
}

// Frames logged before the call count too, and the log is rescanned from the start on each
// wake-up. With count 2 the second match is copied out; count 0 never matches and times out, as
// does any call while recording is off. pred runs under the lock, so it must not call methods that
// take it.
std::optional<PeerFrame> TestBackend::waitFrame(const std::function<bool(const PeerFrame&)>& pred,
                                                std::chrono::milliseconds timeout,
                                                std::size_t count) {
    std::unique_lock l(impl_->mutex);
    std::optional<PeerFrame> found;
    impl_->cv.wait_for(l, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& f : impl_->log)
            if (pred(f) && ++seen == count) {
                found = f;
                return true;
            }
        return false;
    });
    return found;
}

std::size_t TestBackend::heartbeats(std::size_t n) const {
    std::lock_guard l(impl_->mutex);
    auto c = impl_->conn(n);
    return c ? c->heartbeats : 0;
}

std::optional<int> TestBackend::closeCode(std::size_t n) const {
    std::lock_guard l(impl_->mutex);
    auto c = impl_->conn(n);
    return c ? c->closeCode : std::nullopt;
}

// n is looked up again on each wake-up: a number not yet in use counts as not closed, and 0
// follows whichever connection is latest.
bool TestBackend::waitClosed(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(impl_->mutex);
    return impl_->cv.wait_for(l, timeout, [&] {
        auto c = impl_->conn(n);
        return c && c->closed;
    });
}

void TestBackend::sendMessage(const std::string& destination, const std::string& body) {
    std::shared_ptr<ConnBase> c;
    std::string id = "0";
    {
        std::lock_guard l(impl_->mutex);
        c = impl_->conn(0);
        if (!c) return;
        // Without a matching SUBSCRIBE the frame still goes out, with subscription id "0".
        if (auto it = c->subscriptions.find(destination); it != c->subscriptions.end())
            id = it->second;
    }
    // Shared by all backends in the process, hence atomic; ids run m1, m2 and so on.
    static std::atomic<long> counter{0};
    c->write("MESSAGE\ndestination:" + destination + "\nsubscription:" + id + "\nmessage-id:m" +
                 std::to_string(++counter) + "\ncontent-type:application/json\ncontent-length:" +
                 std::to_string(body.size()) + "\n\n" + body + std::string(1, '\0'),
             false);
}

// Sends the bytes unchanged, so a caller sending a STOMP frame must include the final NUL. Does
// nothing when no client has connected.
void TestBackend::sendRaw(std::string bytes, bool binary) {
    std::shared_ptr<ConnBase> c;
    {
        std::lock_guard l(impl_->mutex);
        c = impl_->conn(0);
    }
    if (c) c->write(std::move(bytes), binary);
}

void TestBackend::sendError(const std::string& message, const std::string& body) {
    sendRaw("ERROR\nmessage:" + message + "\ncontent-length:" + std::to_string(body.size()) +
            "\n\n" + body + std::string(1, '\0'));
}

// Returns before the socket is closed, as abort() only posts; waitClosed() shows when it has
// happened.
void TestBackend::closeAbruptly() {
    std::shared_ptr<ConnBase> c;
    {
        std::lock_guard l(impl_->mutex);
        c = impl_->conn(0);
    }
    if (c) c->abort();
}

// The callback must answer through reply: sendRaw() and the other locking methods would block on
// the mutex its thread already holds.
void TestBackend::setOnFrame(OnFrame onFrame) {
    std::lock_guard l(impl_->mutex);
    impl_->onFrame = std::move(onFrame);
}

void TestBackend::setSilent(bool silent) {
    std::lock_guard l(impl_->mutex);
    impl_->silent = silent;
}

}  // namespace peers
