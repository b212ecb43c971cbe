#pragma once
#include <memory>
#include <optional>

#include "cps/CpsOperationProviderSpi.hpp"
#include "cps/security/Security.hpp"

namespace mivora::cps::security {

/// A signature engine whose signatures are made by the card through the facade.
class CpsOperationSignature final : public SignatureSpi {
  public:
    CpsOperationSignature(std::weak_ptr<CpsOperationProviderSpi> cps, SupportedAlgorithm algorithm);

    /// Takes the key role; throws std::invalid_argument for a key that is not a CpsPrivateKey.
    void engineInitSign(const PrivateKey& key) override;
    /// The data to sign becomes a copy of length bytes from offset (each update replaces it).
    void engineUpdate(std::span<const std::uint8_t> bytes, std::size_t offset,
                      std::size_t length) override;
    void engineUpdate(std::uint8_t byte) override;
    support::Bytes engineSign() override;
    /// Verification is done here with the certificate's public key over the updated data.
    void engineInitVerify(const X509Certificate& certificate) override;
    bool engineVerify(std::span<const std::uint8_t> signature) override;

  private:
    std::weak_ptr<CpsOperationProviderSpi> cps_;
    SupportedAlgorithm algorithm_;
    std::optional<IgcSanteAlias> alias_;
    support::Bytes buffer_;
    std::optional<X509Certificate> verifier_;
};

}  // namespace mivora::cps::security
