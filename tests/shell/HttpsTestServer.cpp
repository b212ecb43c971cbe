#include "shell/HttpsTestServer.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace shelltest {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpsTestServer::Impl {
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::atomic<bool> stopping{false};
};

HttpsTestServer::HttpsTestServer(const std::string& certFile, const std::string& keyFile)
    : impl_(new Impl) {
    impl_->tls.use_certificate_chain_file(certFile);
    impl_->tls.use_private_key_file(keyFile, ssl::context::pem);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
}

HttpsTestServer::~HttpsTestServer() {
    impl_->stopping.store(true);
    // Wake the accept with a connection of our own.
    try {
        asio::io_context io;
        tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), port_});
    } catch (...) {
    }
    thread_.join();
    delete impl_;
}

void HttpsTestServer::answer(int status, std::string body, std::string location) {
    std::lock_guard l(mutex_);
    status_ = status;
    body_ = std::move(body);
    location_ = std::move(location);
}

std::string HttpsTestServer::url(const std::string& target) const {
    return "https://localhost:" + std::to_string(port_) + target;
}

std::vector<std::string> HttpsTestServer::targets() const {
    std::lock_guard l(mutex_);
    return targets_;
}

void HttpsTestServer::serve() {
    // One connection at a time; a silent answer keeps the connection until the next one.
    std::unique_ptr<ssl::stream<tcp::socket>> held;
    while (!impl_->stopping.load()) {
        tcp::socket socket(impl_->io);
        boost::system::error_code ec;
        impl_->acceptor.accept(socket, ec);
        if (ec || impl_->stopping.load()) break;
        auto stream = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), impl_->tls);
        stream->handshake(ssl::stream_base::server, ec);
        if (ec) continue;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::read(*stream, buffer, req, ec);
        if (ec) continue;
        {
            std::lock_guard l(mutex_);
            targets_.emplace_back(req.target());
        }
        const auto m = mode_.load();
        if (m == Mode::Silent) {
            held = std::move(stream);
            continue;
        }
        if (m == Mode::NotHttp) {
            asio::write(*stream, asio::buffer(std::string("SSH-2.0-nothing here\r\n\r\n")), ec);
        } else {
            http::response<http::string_body> res;
            {
                std::lock_guard l(mutex_);
                res.result(status_);
                res.body() = body_;
                if (!location_.empty()) res.set(http::field::location, location_);
            }
            res.prepare_payload();
            http::write(*stream, res, ec);
        }
        stream->shutdown(ec);
    }
}

}  // namespace shelltest
