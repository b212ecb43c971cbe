/*
 * Carries out a blocking GET over TLS and follows redirections, with a new connection for each
 * hop. A hop parses its address, then runs a coroutine on an io_context of its own until it ends:
 * connect, directly or through a proxy tunnel, then handshake, request and answer. The TLS context
 * is built once and shared by the hops. Failures inside a hop come out as HttpsError, while an
 * answer that is not HTTP comes back as a response with status -1.
 */
#include "support/HttpsClient.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <exception>

#include "support/HttpTunnel.hpp"
#include "support/ProxySelector.hpp"
#include "support/Sockets.hpp"

namespace mivora::support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

struct Target {
    std::string host;
    std::string port;
    std::string target;
};

Target parseHttps(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || parsed->scheme_id() != boost::urls::scheme::https || parsed->host().empty())
        throw HttpsError("Not an https address");
    Target t;
    t.host = parsed->host_address();
    t.port = parsed->has_port() ? std::string(parsed->port()) : "443";
    // port_number() is 0 for an empty port and for one above 65535, so both are refused along with
    // a written 0; the length test also refuses padding such as 000443.
    if (parsed->has_port() && (parsed->port_number() == 0 || parsed->port().size() > 5))
        throw HttpsError("Not a valid port");
    // The target is path and query without the fragment. An empty one becomes "/", and a bare
    // query such as ?x=1 becomes /?x=1 below.
    t.target = parsed->encoded_target().empty() ? "/" : std::string(parsed->encoded_target());
    if (!t.target.starts_with('/')) t.target.insert(0, "/");
    return t;
}

// Where a redirection leads, resolved against the address that gave it.
std::string resolve(std::string_view base, std::string_view location) {
    auto b = boost::urls::parse_uri(base);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!b || !ref) throw HttpsError("Bad redirection");
    boost::urls::url out;
    // A relative location such as /login keeps the base's scheme and host. An absolute one
    // replaces them, and parseHttps then refuses it on the next hop unless it is https.
    auto r = boost::urls::resolve(*b, *ref, out);
    if (!r) throw HttpsError("Bad redirection");
    return std::string(out.buffer());
}

// Sets what the certificate must match, so it has to run before the handshake. A literal address
// is compared with the certificate's IP entries and sends no server name, since SNI carries DNS
// names only.
void verifyHost(SSL* native, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    if (!ec) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        return;
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    SSL_set_tlsext_host_name(native, host.c_str());
}

// The coroutine keeps only references and a pointer to its arguments; they stay alive because
// runOnce remains in io.run() until it has ended.
asio::awaitable<HttpsResponse> getOnce(const Target& t, const HttpsOptions& o, ssl::context& tls,
                                       std::string* location) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
    auto& tcpStream = beast::get_lowest_layer(stream);
    const auto proxy = support::ProxySelector::getDefault();
    tcpStream.expires_after(o.connectTimeout);
    // Named first: temporaries inside a co_await expression are not safe with this compiler.
    const std::string connectHost = proxy ? proxy->host : t.host;
    const std::string connectPort = proxy ? std::to_string(proxy->port) : t.port;
    // With a proxy only the proxy's name is looked up here; the target's name goes to it
    // unresolved in the CONNECT request.
    auto results = co_await resolver.async_resolve(connectHost, connectPort, use_awaitable);
    co_await support::asyncConnectCloseOnExec(tcpStream, results);
    if (proxy) {
        const auto answer = co_await support::requestHttpTunnel(tcpStream, t.host, t.port);
        if (answer.status / 100 != 2)
            throw HttpsError("The HTTP proxy refused the tunnel: " + std::to_string(answer.status));
    }
    // The name to match is the target's even when the connection was made to a proxy.
    verifyHost(stream.native_handle(), t.host);
    co_await stream.async_handshake(ssl::stream_base::client, use_awaitable);

    // Replaces the connection deadline, so time spent connecting does not count against the
    // answer.
    tcpStream.expires_after(o.readTimeout);
    http::request<http::empty_body> req{http::verb::get, t.target, 11};
    req.set(http::field::host, t.port == "443" ? t.host : t.host + ":" + t.port);
    req.set(http::field::connection, "close");
    co_await http::async_write(stream, req, use_awaitable);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(o.maxBody);
    HttpsResponse response;
    try {
        if (o.readBody)
            co_await http::async_read(stream, buffer, parser, use_awaitable);
        else
            co_await http::async_read_header(stream, buffer, parser, use_awaitable);
    } catch (const boost::system::system_error& e) {
        if (e.code() == http::error::body_limit) throw HttpsError("The answer is too large");
        const auto& code = e.code();
        // A parser error means the peer does not speak HTTP. The two exceptions are a connection
        // closed before the answer or in the middle of it: those are failures and are rethrown.
        const bool notHttp =
            code.category() == http::make_error_code(http::error::bad_version).category() &&
            code != http::error::end_of_stream && code != http::error::partial_message;
        if (!notHttp) throw;
        co_return response;  // not HTTP: status -1
    }
    response.status = static_cast<int>(parser.get().result_int());
    if (location) *location = std::string(parser.get()[http::field::location]);
    if (o.readBody) response.body = std::move(parser.get().body());
    co_return response;
}

HttpsResponse runOnce(const Target& t, const HttpsOptions& o, ssl::context& tls,
                      std::string* location) {
    asio::io_context io;
    std::optional<HttpsResponse> result;
    std::exception_ptr failure;
    asio::co_spawn(io, getOnce(t, o, tls, location),
                   [&](const std::exception_ptr& e, HttpsResponse r) {
                       failure = e;
                       if (!e) result = std::move(r);
                   });
    io.run();
    // The coroutine's exception is sorted here: an HttpsError passes unchanged, and the others are
    // turned into one, so callers of runOnce handle a single type.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const HttpsError&) {
            throw;
        } catch (const boost::system::system_error& e) {
            if (e.code() == beast::error::timeout) throw HttpsError("Timed out");
            throw HttpsError(e.code().message());
        } catch (const std::exception& e) {
            throw HttpsError(e.what());
        }
    }
    // Without a failure the completion handler has filled result, as io.run() returns only after
    // it has run.
    return std::move(*result);
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpsResponse httpsGet(std::string_view url, const HttpsOptions& options) {
    ssl::context tls(ssl::context::tls_client);
    if (options.caFile)
        tls.load_verify_file(*options.caFile);
    else
        tls.set_default_verify_paths();
    tls.set_verify_mode(ssl::verify_peer);
    std::string current(url);
    for (int hop = 0;; ++hop) {
        std::string location;
        auto response = runOnce(parseHttps(current), options, tls, &location);
        // With maxRedirects 5, hop goes from 0 to 5: at most six requests, and a redirection in
        // the sixth answer is returned as it stands, not thrown.
        if (!isRedirect(response.status) || location.empty() || hop >= options.maxRedirects)
            return response;
        current = resolve(current, location);
    }
}

}  // namespace mivora::support
