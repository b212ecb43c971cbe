/*
 * Signs through the card facade and verifies in software with OpenSSL, in both cases over the
 * bytes left by the latest engineUpdate. Signing needs engineInitSign first, which keeps only the
 * key's role; engineSign then hands role, data and algorithm to the facade. Verifying needs
 * engineInitVerify first and uses the certificate's public key, so the facade plays no part in it.
 */
#include "cps/security/CpsOperationSignature.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "cps/CpsExceptions.hpp"
#include "support/Log.hpp"

namespace mivora::cps::security {

using support::log;

CpsOperationSignature::CpsOperationSignature(std::weak_ptr<CpsOperationProviderSpi> cps,
                                             SupportedAlgorithm algorithm)
    : cps_(std::move(cps)), algorithm_(algorithm) {}

void CpsOperationSignature::engineInitSign(const PrivateKey& key) {
    // The pointer form of the cast gives null for a foreign key instead of throwing, so the call
    // is logged with that key's algorithm before it is refused.
    const auto* cpsKey = dynamic_cast<const CpsPrivateKey*>(&key);
    log().debug("engineInitSign({})",
                cpsKey ? support::enumName(cpsKey->getAlias()) : key.getAlgorithm());
    if (!cpsKey) throw std::invalid_argument("privatekey should be an instance of CpsPrivateKey");
    alias_ = cpsKey->getAlias();
}

void CpsOperationSignature::engineUpdate(std::span<const std::uint8_t> bytes, std::size_t offset,
                                         std::size_t length) {
    log().debug("engineUpdate({}, {}, {})", bytes.size(), offset, length);
    // Length is compared with what remains after offset, because offset + length could wrap
    // around. With 10 bytes and offset 8, length 2 passes and 3 throws; offset 10 with length 0
    // passes and leaves an empty buffer.
    if (offset > bytes.size() || length > bytes.size() - offset)
        throw std::out_of_range("engineUpdate: offset and length beyond the bytes");
    buffer_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
    if (log().should_log(spdlog::level::trace))
        log().trace("engineUpdate({})", support::toText(buffer_));
}

void CpsOperationSignature::engineUpdate(std::uint8_t byte) {
    log().debug("engineUpdate({})", byte);
    buffer_.assign(1, byte);
}

support::Bytes CpsOperationSignature::engineSign() {
    log().debug("engineSign({})", buffer_.size());
    if (log().should_log(spdlog::level::trace))
        log().trace("engineSign({})", support::toText(buffer_));
    // The locked pointer keeps the facade alive during the card call. Once its owner has released
    // it, signing ends in CpsException, even if no key was set, as this test comes first.
    auto cps = cps_.lock();
    if (!cps) throw CpsException("Aucune carte CPS n'est accessible pour signer");
    if (!alias_) throw std::logic_error("engineSign before engineInitSign");
    return cps->sign(*alias_, buffer_, algorithm_);
}

void CpsOperationSignature::engineInitVerify(const X509Certificate& certificate) {
    verifier_ = certificate;
}

bool CpsOperationSignature::engineVerify(std::span<const std::uint8_t> signature) {
    if (!verifier_) throw std::logic_error("engineVerify before engineInitVerify");
    // X509_get_pubkey returns a reference the caller must free, hence the owning pointer; the
    // context below is held likewise, so the throw releases both.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(verifier_->native()),
                                                            EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        throw std::invalid_argument("the certificate's key cannot verify SHA256WithRSA");
    // Only 1 means a match; OpenSSL reports a mismatch as 0 and other failures with other values,
    // and all of these become false.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), buffer_.data(),
                            buffer_.size()) == 1;
}

}  // namespace mivora::cps::security
