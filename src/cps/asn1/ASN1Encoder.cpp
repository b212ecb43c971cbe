/*
 * Builds a DigestInfo through OpenSSL's X509_SIG type and turns a failed step into one
 * CpsException that carries the original error as its cause.
 */
#include "cps/asn1/ASN1Encoder.hpp"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "cps/CpsExceptions.hpp"

namespace mivora::cps::asn1 {

support::Bytes ASN1Encoder::derEncode(std::span<const std::uint8_t> digest) {
    try {
        std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(X509_SIG_new(), X509_SIG_free);
        if (!sig) throw std::runtime_error("X509_SIG_new");
        X509_ALGOR* alg = nullptr;
        ASN1_OCTET_STRING* octets = nullptr;
        X509_SIG_getm(sig.get(), &alg, &octets);
        // V_ASN1_NULL writes the explicit NULL parameter that PKCS #1 gives the SHA-256
        // identifier.
        if (!X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) ||
            !ASN1_OCTET_STRING_set(octets, digest.data(), static_cast<int>(digest.size())))
            throw std::runtime_error("DigestInfo fields");
        // With a null output pointer i2d only measures; for a 32-byte digest n is 19 + 32 = 51.
        int n = i2d_X509_SIG(sig.get(), nullptr);
        if (n <= 0) throw std::runtime_error("i2d_X509_SIG");
        support::Bytes out(static_cast<std::size_t>(n));
        // i2d moves the pointer it is given past the written bytes, so it gets a copy.
        unsigned char* p = out.data();
        i2d_X509_SIG(sig.get(), &p);
        return out;
    } catch (const std::exception&) {
        throw CpsException("Problème lors de l'encodage sha256", std::current_exception());
    }
}

}  // namespace mivora::cps::asn1
