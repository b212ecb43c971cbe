/*
 * Wraps OpenSSL's X509 object in a shared pointer, so copies share one parsed certificate that is
 * freed with the last of them.
 */
#include "cps/X509Certificate.hpp"

#include <openssl/x509.h>

#include <stdexcept>

namespace mivora::cps {

X509Certificate X509Certificate::fromDer(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) throw std::invalid_argument("not a DER X.509 certificate");
    return X509Certificate(std::shared_ptr<X509>(cert, X509_free));
}

support::Bytes X509Certificate::der() const {
    int n = i2d_X509(cert_.get(), nullptr);
    if (n <= 0) throw std::runtime_error("certificate cannot be DER-encoded");
    support::Bytes out(static_cast<std::size_t>(n));
    // i2d_X509 moves the pointer past the bytes it writes, so it gets a copy; the first call, with
    // null, only measured the length.
    unsigned char* p = out.data();
    i2d_X509(cert_.get(), &p);
    return out;
}

std::string X509Certificate::subject() const {
    char* line = X509_NAME_oneline(X509_get_subject_name(cert_.get()), nullptr, 0);
    std::string s = line ? line : "";
    OPENSSL_free(line);
    return s;
}

}  // namespace mivora::cps
