#pragma once
#include <memory>
#include <span>
#include <string>

#include "support/Records.hpp"

struct x509_st;

namespace mivora::cps {

/// A parsed X.509 certificate (shared, immutable).
class X509Certificate {
  public:
    /// Parses DER; throws std::invalid_argument when the bytes are not one certificate.
    static X509Certificate fromDer(std::span<const std::uint8_t> der);

    [[nodiscard]] support::Bytes der() const;
    /// One-line subject name, for logs.
    [[nodiscard]] std::string subject() const;
    [[nodiscard]] x509_st* native() const { return cert_.get(); }

  private:
    explicit X509Certificate(std::shared_ptr<x509_st> cert) : cert_(std::move(cert)) {}
    std::shared_ptr<x509_st> cert_;
};

}  // namespace mivora::cps
