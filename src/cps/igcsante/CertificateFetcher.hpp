#pragma once
#include <chrono>
#include <span>

#include "cps/X509Certificate.hpp"

namespace mivora::cps::igcsante {

/// Meant to fetch the certificate authority's certificates over HTTP; nothing uses it yet, so
/// it holds only its settings and its certificate factory.
class CertificateFetcher {
  public:
    static constexpr int CONNECT_TIMEOUT_IN_SECONDS = 5;
    static constexpr int TIMEOUT_IN_SECONDS = 5;

    struct RequestConfig {
        std::chrono::seconds connectionRequestTimeout;
        std::chrono::seconds connectTimeout;
        std::chrono::seconds responseTimeout;
    };
    static constexpr RequestConfig REQUEST_CONFIG{
        .connectionRequestTimeout = std::chrono::seconds(TIMEOUT_IN_SECONDS),
        .connectTimeout = std::chrono::seconds(CONNECT_TIMEOUT_IN_SECONDS),
        .responseTimeout = std::chrono::seconds(TIMEOUT_IN_SECONDS)};

    /// Makes an X.509 certificate of DER bytes.
    using CertificateFactory = X509Certificate (*)(std::span<const std::uint8_t>);

    CertificateFetcher();

    CertificateFactory certificateFactory = nullptr;
};

}  // namespace mivora::cps::igcsante
