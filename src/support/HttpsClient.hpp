#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mivora::support {

/// A GET that could not be carried out: bad address, no network, refused, TLS, time-out, a body
/// beyond its bound.
class HttpsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct HttpsOptions {
    /// Bound of the name lookup and connection (proxy tunnel and TLS handshake included).
    std::chrono::milliseconds connectTimeout{10000};
    /// Bound of sending the request and reading the answer.
    std::chrono::milliseconds readTimeout{15000};
    /// Whether the body is read; without it only the status line and headers are.
    bool readBody = true;
    /// The largest body accepted.
    std::size_t maxBody = std::size_t{64} * 1024;
    /// A file of trusted certificates in place of the platform's.
    std::optional<std::string> caFile;
    /// Redirections followed, each to an https address.
    int maxRedirects = 5;
};

struct HttpsResponse {
    /// The last status; -1 when the answer is not valid HTTP.
    int status = -1;
    std::string body;
};

/// One GET over HTTPS, peer certificate and host name verified, through the process-wide HTTP
/// proxy (never the environment's proxy variables). Throws HttpsError.
[[nodiscard]] HttpsResponse httpsGet(std::string_view url, const HttpsOptions& options);

}  // namespace mivora::support
