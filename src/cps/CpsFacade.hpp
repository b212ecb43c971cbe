#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cps/CpsListener.hpp"
#include "cps/CpsOperationProviderSpi.hpp"
#include "cps/PinProvider.hpp"
#include "cps/model/CardReaderInfo.hpp"
#include "cps/security/CpsPrivateKey.hpp"

namespace mivora::cps {

/// The one entry to the health professional card. Failures are CpsException kinds whose
/// messages are the French user texts.
class CpsFacade : public CpsOperationProviderSpi {
  public:
    using CpsOperationProviderSpi::readInfo;
    using CpsOperationProviderSpi::sign;

    /// Ends the card session and its login; the facade stays usable.
    virtual void close() = 0;
    /// Accepted and not kept: no card event reaches a listener through the facade.
    virtual void addListener(CpsListener& listener) = 0;
    /// The content of the card's data object with that label.
    virtual std::optional<support::Bytes> findObject(std::string_view cpsObjectName) = 0;
    /// One record per slot, in the module's order; takes no facade lock.
    virtual std::vector<model::CardReaderInfo> getAvailableReaders() = 0;
    /// Exactly one element: the result of getCertificate, none included.
    virtual std::vector<std::optional<X509Certificate>> getCertificationChain(
        IgcSanteAlias alias) = 0;
    virtual std::shared_ptr<PinProvider> getPinProvider() = 0;
    /// A handle on the card key of that role; the card is not touched.
    virtual security::CpsPrivateKey getPrivateKey(IgcSanteAlias alias) = 0;
    /// A card is present in some reader.
    virtual bool isAvailable() = 0;
    /// The holder is logged in.
    virtual bool isLogged() = 0;
    /// readInfo(), then the activity choice when asked.
    virtual model::CpsCardInfo readInfo(bool withActivitySelected) = 0;
    /// The reader to use at the next login; takes no facade lock.
    virtual void selectReader(std::optional<std::int64_t> cardReaderId) = 0;
    /// Logs the holder in with that PIN, without the PIN provider.
    virtual void setPin(std::string_view pin) = 0;

    // The deprecated role-named entry points of the facade's contract, built on the operations
    // above; the agent itself calls none of them.
    std::optional<X509Certificate> getAuthenticationCertificate() {
        return getCertificate(IgcSanteAlias::AUTHENTIFICATION);
    }
    std::vector<std::optional<X509Certificate>> getAuthenticationCertificationChain() {
        return getCertificationChain(IgcSanteAlias::AUTHENTIFICATION);
    }
    security::CpsPrivateKey getAuthenticationPrivateKey() {
        return getPrivateKey(IgcSanteAlias::AUTHENTIFICATION);
    }
    std::optional<X509Certificate> getSignatureCertificate() {
        return getCertificate(IgcSanteAlias::SIGNATURE);
    }
    std::vector<std::optional<X509Certificate>> getSignatureCertificationChain() {
        return getCertificationChain(IgcSanteAlias::SIGNATURE);
    }
    security::CpsPrivateKey getSignaturePrivateKey() {
        return getPrivateKey(IgcSanteAlias::SIGNATURE);
    }
    support::Bytes sign(std::span<const std::uint8_t> data) {
        return sign(IgcSanteAlias::SIGNATURE, data, SupportedAlgorithm::SHA256WithRSA);
    }
};

}  // namespace mivora::cps
