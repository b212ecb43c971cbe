/*
 * Sets the certificate factory to X509Certificate::fromDer and logs the construction; no request
 * is sent.
 */
#include "cps/igcsante/CertificateFetcher.hpp"

#include "support/Log.hpp"

namespace mivora::cps::igcsante {

CertificateFetcher::CertificateFetcher() : certificateFactory(&X509Certificate::fromDer) {
    support::log().info("CertificateFetcher with HttpCommons5");
}

}  // namespace mivora::cps::igcsante
