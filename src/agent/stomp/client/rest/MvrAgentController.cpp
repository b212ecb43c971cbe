#include "agent/stomp/client/rest/MvrAgentController.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>

#include "support/Log.hpp"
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
bool namesTheLoopback(const http::request<http::string_body>& req) {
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
}  // namespace

struct MvrAgentController::Server : std::enable_shared_from_this<Server> {
    Server(asio::io_context& io, SessionIdSource source)
        : io(io), acceptor(io), source(std::move(source)) {}

    asio::io_context& io;
    tcp::acceptor acceptor;
    SessionIdSource source;
    bool outOfDescriptors = false;  // logged once per shortage

    http::response<http::string_body> answer(const http::request<http::string_body>& req) const {
        http::response<http::string_body> res;
        res.version(req.version());
        res.keep_alive(req.keep_alive());
        std::string_view target = req.target();
        target = target.substr(0, target.find('?'));
        if (!namesTheLoopback(req)) {
            // A page whose name was rebound to 127.0.0.1 sends its own name here.
            res.result(http::status::forbidden);
        } else if (target != "/mvr-agent/sessionId") {
            res.result(http::status::not_found);
        } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
            res.result(http::status::method_not_allowed);
            res.set(http::field::allow, "GET");
        } else {
            res.result(http::status::ok);
            res.set(http::field::content_type, "text/plain;charset=UTF-8");
            res.body() = source().value_or("");
        }
        res.prepare_payload();
        if (req.method() == http::verb::head) res.body().clear();
        return res;
    }

    asio::awaitable<void> serve(beast::tcp_stream stream) {
        auto self = shared_from_this();
        beast::flat_buffer buffer;
        try {
            for (;;) {
                stream.expires_after(std::chrono::seconds(30));
                http::request<http::string_body> req;
                co_await http::async_read(stream, buffer, req, use_awaitable);
                auto res = answer(req);
                co_await http::async_write(stream, res, use_awaitable);
                if (!res.keep_alive()) break;
            }
        } catch (const std::exception&) {
            // The client went away or sent something that is not HTTP.
        }
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    asio::awaitable<void> acceptLoop() {
        auto self = shared_from_this();
        asio::steady_timer pause(io);
        for (;;) {
            auto [ec, socket] = co_await support::asyncAcceptCloseOnExec(acceptor);
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                // The pending connection stays queued: accepting at once again would only spin.
                if (!outOfDescriptors)
                    support::log().warn("Local endpoint: {}, accepting again in 100 ms",
                                        ec.message());
                outOfDescriptors = true;
                pause.expires_after(std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::as_tuple(use_awaitable));
                continue;
            }
            outOfDescriptors = false;
            if (ec) continue;
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket))), asio::detached);
        }
    }
};

MvrAgentController::MvrAgentController(asio::io_context& io, std::uint16_t port,
                                       SessionIdSource stompSessionClient)
    : server_(std::make_shared<Server>(io, std::move(stompSessionClient))) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    support::openCloseOnExec(server_->acceptor, ep.protocol());
    server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    server_->acceptor.bind(ep);
    server_->acceptor.listen();
}

// Post throws only when out of memory, where ending is right.
MvrAgentController::~MvrAgentController() {  // NOLINT(bugprone-exception-escape)
    asio::post(server_->io, [s = server_] {
        beast::error_code ec;
        s->acceptor.close(ec);
    });
}

void MvrAgentController::start() {
    asio::co_spawn(server_->io, server_->acceptLoop(), asio::detached);
    support::log().info("Local endpoint on 127.0.0.1:{}", port());
}

std::uint16_t MvrAgentController::port() const { return server_->acceptor.local_endpoint().port(); }

std::string MvrAgentController::getSessionId() const { return server_->source().value_or(""); }

}  // namespace mivora::agent::stomp::client::rest
