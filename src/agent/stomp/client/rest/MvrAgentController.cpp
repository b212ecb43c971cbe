#include "agent/stomp/client/rest/MvrAgentController.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <list>
#include <mutex>

#include "support/Log.hpp"
#include "support/PeerOwner.hpp"
#include "support/Sockets.hpp"
#include "support/Text.hpp"

namespace mivora::agent::stomp::client::rest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {
/// "localhost", "127.0.0.1" or "[::1]", each with or without a port.
bool namesTheLoopback(const http::request<http::empty_body>& req) {
    auto it = req.find(http::field::host);
    if (it == req.end()) return false;
    std::string_view host = it->value();
    if (auto colon = host.rfind(':');
        colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
        const auto port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        host = host.substr(0, colon);
    }
    return host == "127.0.0.1" || host == "[::1]" ||
           support::toLower(std::string(host)) == "localhost";
}

/// A request that is not HTTP/1.x as the parser reads it: a line end other than CR LF, a start
/// line that is not "method target version" (HTTP/0.9's), a field or framing it cannot read.
bool unreadable(const beast::error_code& ec) {
    using http::error;
    for (const auto e :
         {error::bad_line_ending, error::bad_method, error::bad_target, error::bad_version,
          error::bad_field, error::bad_value, error::bad_content_length,
          error::bad_transfer_encoding, error::bad_obs_fold, error::multiple_content_length})
        if (ec == e) return true;
    return false;
}

/// HEAD is GET without the body.
bool isGetOrHead(http::verb method) {
    return method == http::verb::get || method == http::verb::head;
}
}  // namespace

struct MvrAgentController::Server : std::enable_shared_from_this<Server> {
    Server(asio::io_context& io, std::uint16_t wanted, SessionIdSource source,
           std::chrono::milliseconds bindRetry)
        : io(io),
          acceptor(io),
          retry(io),
          wanted(wanted),
          bindRetry(bindRetry),
          source(std::move(source)) {}

    /// One accepted connection. Everything here runs on the one I/O thread: no lock.
    struct Connection {
        explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
        beast::tcp_stream stream;
        bool busy = false;          // answering, not waiting for the client
        bool ownUser = false;       // the connecting socket is the agent's user's
        std::optional<uid_t> user;  // who owns it, when it could be found
    };
    using Connections = std::list<std::shared_ptr<Connection>>;

    asio::io_context& io;
    tcp::acceptor acceptor;
    asio::steady_timer retry;  // the next try of a port that could not be bound
    const std::uint16_t wanted;
    const std::chrono::milliseconds bindRetry;
    std::atomic<std::uint16_t> listeningOn{0};  // read from any thread
    SessionIdSource source;
    std::mutex listeningMutex;  // a late listener is told under it; the controller's end takes it
    Listening listening;
    bool ended = false;
    bool outOfDescriptors = false;  // logged once per shortage
    // Oldest first, by when each began to wait for its next request.
    Connections connections;

    static http::response<http::string_body> status(unsigned version, http::status code) {
        http::response<http::string_body> res{code, version};
        res.keep_alive(false);
        res.prepare_payload();
        return res;
    }

    http::response<http::string_body> answer(const http::request<http::empty_body>& req,
                                             const Connection& from) const {
        http::response<http::string_body> res;
        res.version(req.version());
        res.keep_alive(req.keep_alive());
        std::string_view target = req.target();
        target = target.substr(0, target.find('?'));
        if (!from.ownUser) {
            // Another user's session on this machine would drive this user's cards.
            if (from.user)
                support::log().warn(
                    "Local endpoint: a request of user {} refused, not the agent's user",
                    *from.user);
            else
                support::log().warn("Local endpoint: a request refused, its user not found");
            res.result(http::status::forbidden);
        } else if (!namesTheLoopback(req)) {
            // A page whose name was rebound to 127.0.0.1 sends its own name here.
            res.result(http::status::forbidden);
        } else if (target != "/mvr-agent/sessionId") {
            res.result(http::status::not_found);
        } else if (!isGetOrHead(req.method())) {
            res.result(http::status::method_not_allowed);
            res.set(http::field::allow, "GET, HEAD");
        } else {
            res.result(http::status::ok);
            res.set(http::field::content_type, "text/plain;charset=UTF-8");
            res.body() = source().value_or("");
        }
        res.prepare_payload();
        if (req.method() == http::verb::head) res.body().clear();
        return res;
    }

    /// Moves a connection to the end of the waiting order.
    void waitsAgain(const std::shared_ptr<Connection>& c) {
        auto at = std::find(connections.begin(), connections.end(), c);
        if (at != connections.end()) connections.splice(connections.end(), connections, at);
    }

    void forget(const std::shared_ptr<Connection>& c) {
        std::erase(connections, c);
        beast::error_code ignored;
        c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        c->stream.close();
    }

    /// Closes the connection that has waited longest for its client; false when every one is
    /// being answered.
    bool closeOldestIdle() {
        const auto idle = std::find_if(connections.begin(), connections.end(),
                                       [](const auto& c) { return !c->busy; });
        if (idle == connections.end()) return false;
        const auto victim = *idle;  // the list's own goes with its entry
        forget(victim);             // its read ends with an error, and its coroutine with it
        return true;
    }

    asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
        auto self = shared_from_this();
        // Never more than the largest header at once.
        beast::flat_buffer buffer(kMaxHeaderBytes);
        try {
            for (;;) {
                c->stream.expires_after(std::chrono::seconds(30));
                http::request_parser<http::empty_body> parser;
                parser.header_limit(kMaxHeaderBytes);
                // The parser bounds the start line and the fields each: the whole is counted here.
                std::size_t headerBytes = 0;
                beast::error_code ec;
                while (!ec && !parser.is_header_done())
                    headerBytes += co_await http::async_read_some(
                        c->stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
                c->busy = true;
                http::response<http::string_body> res;
                if (ec == http::error::header_limit || ec == http::error::buffer_overflow ||
                    (!ec && headerBytes > kMaxHeaderBytes)) {
                    res = status(11, http::status::request_header_fields_too_large);
                } else if (unreadable(ec)) {
                    res = status(11, http::status::bad_request);  // said, then closed
                } else if (ec) {
                    break;  // the client went away
                } else if (!parser.is_done() && isGetOrHead(parser.get().method())) {
                    // Nothing here takes a body: it is refused unread, with the connection.
                    res = status(parser.get().version(), http::status::payload_too_large);
                } else {
                    res = answer(parser.get(), *c);
                    // Another method's body is not read either: the connection goes with it.
                    if (!parser.is_done()) res.keep_alive(false);
                }
                co_await http::async_write(c->stream, res, use_awaitable);
                if (!res.keep_alive()) break;
                c->busy = false;
                waitsAgain(c);
            }
        } catch (const std::exception&) {
            // The client went away, or the connection was closed for a newer one.
        }
        forget(c);
    }

    /// Whether the process has come into the descriptors kept for the link (a quarter of a
    /// limit below four times their number): those open are counted, whatever their numbers.
    static bool descriptorsShort() {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return false;
        const auto reserve = std::min<rlim_t>(kReservedDescriptors, limit.rlim_cur / 4);
        DIR* listing = ::opendir("/proc/self/fd");
        if (listing == nullptr) return true;  // not even one descriptor left to look
        rlim_t open = 0;
        while (::readdir(listing) != nullptr) ++open;
        ::closedir(listing);
        open -= std::min<rlim_t>(open, 3);  // ".", ".." and the listing's own
        return open + reserve > limit.rlim_cur;
    }

    /// Opens, binds and listens; on failure the acceptor is left closed.
    void bind() {
        const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), wanted);
        try {
            support::openCloseOnExec(acceptor, ep.protocol());
            acceptor.set_option(tcp::acceptor::reuse_address(true));
            acceptor.bind(ep);
            acceptor.listen();
        } catch (const boost::system::system_error&) {
            beast::error_code ignored;
            acceptor.close(ignored);
            throw;
        }
    }

    /// Accepts from now on; the port is logged and told.
    void listen() {
        listeningOn = acceptor.local_endpoint().port();
        asio::co_spawn(io, acceptLoop(), asio::detached);
        support::log().info("Local endpoint on 127.0.0.1:{}", listeningOn.load());
    }

    /// On the I/O thread: one more try every bindRetry, until the port is bound or the
    /// controller has ended. Only the first failure was logged.
    void retryBind() {
        retry.expires_after(bindRetry);
        retry.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            std::lock_guard lock(self->listeningMutex);
            if (self->ended) return;
            try {
                self->bind();
            } catch (const boost::system::system_error&) {
                return self->retryBind();
            }
            self->listen();
            if (self->listening) self->listening(self->listeningOn);
        });
    }

    asio::awaitable<void> acceptLoop() {
        auto self = shared_from_this();
        asio::steady_timer pause(io);
        // The pending connection stays queued: accepting at once again would only spin.
        auto waitAWhile = [&](std::string_view why) -> asio::awaitable<void> {
            if (!outOfDescriptors)
                support::log().warn("Local endpoint: {}, accepting again in 100 ms", why);
            outOfDescriptors = true;
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(use_awaitable));
        };
        for (;;) {
            auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                                         asio::as_tuple(use_awaitable));
            if (waited == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            // A newcomer waits. The connections are bounded, and so are the descriptors they
            // take: the link must always find one to reconnect with. The connection that has
            // waited longest for its client makes room.
            if ((connections.size() >= kMaxConnections || descriptorsShort()) &&
                !closeOldestIdle()) {
                co_await waitAWhile("no descriptor to spare");
                continue;
            }
            auto [ec, socket] = co_await support::asyncAcceptCloseOnExec(acceptor);
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                if (!closeOldestIdle()) co_await waitAWhile(ec.message());
                continue;
            }
            outOfDescriptors = false;
            if (ec) continue;
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto c = std::make_shared<Connection>(std::move(socket));
            const auto local = c->stream.socket().local_endpoint(ignored);
            const auto peer = c->stream.socket().remote_endpoint(ignored);
            c->user = support::PeerOwner::of(local, peer);
            c->ownUser = c->user == ::geteuid();
            connections.push_back(c);
            asio::co_spawn(io, serve(std::move(c)), asio::detached);
        }
    }
};

MvrAgentController::MvrAgentController(asio::io_context& io, std::uint16_t port,
                                       SessionIdSource stompSessionClient,
                                       std::chrono::milliseconds bindRetry)
    : server_(std::make_shared<Server>(io, port, std::move(stompSessionClient),
                                       std::max(bindRetry, std::chrono::milliseconds(1)))) {
    try {
        server_->bind();
    } catch (const boost::system::system_error& e) {
        // Another session's agent may hold it: the agent runs on, and tries it again.
        support::log().error("Local endpoint not available on port {}: {}; tried again every {} ms",
                             port, e.what(), server_->bindRetry.count());
    }
}

// Post throws only when out of memory, where ending is right.
MvrAgentController::~MvrAgentController() {  // NOLINT(bugprone-exception-escape)
    {
        std::lock_guard lock(server_->listeningMutex);
        server_->ended = true;
        server_->listening = nullptr;
    }
    asio::post(server_->io, [s = server_] {
        beast::error_code ec;
        s->retry.cancel();
        s->acceptor.close(ec);
    });
}

void MvrAgentController::start(Listening listening) {
    if (server_->acceptor.is_open()) {
        server_->listen();
        if (listening) listening(server_->listeningOn);
        return;
    }
    {
        std::lock_guard lock(server_->listeningMutex);
        server_->listening = std::move(listening);
    }
    asio::post(server_->io, [s = server_] { s->retryBind(); });
}

std::uint16_t MvrAgentController::port() const { return server_->listeningOn.load(); }

std::string MvrAgentController::getSessionId() const { return server_->source().value_or(""); }

}  // namespace mivora::agent::stomp::client::rest
