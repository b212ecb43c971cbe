#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "cps/IgcSanteAlias.hpp"
#include "cps/SupportedAlgorithm.hpp"
#include "cps/X509Certificate.hpp"
#include "cps/model/CpsCardInfo.hpp"
#include "support/Records.hpp"

namespace mivora::cps {

/// What a signer needs of the card.
class CpsOperationProviderSpi {
  public:
    using SupportedAlgorithm = cps::SupportedAlgorithm;

    virtual ~CpsOperationProviderSpi() = default;

    /// The certificate of the key of that role; nothing when the card has none.
    virtual std::optional<X509Certificate> getCertificate(IgcSanteAlias alias) = 0;
    /// The signature of data by the key of that role; an absent algorithm means SHA256WithRSA.
    virtual support::Bytes sign(IgcSanteAlias alias, std::span<const std::uint8_t> data,
                                std::optional<SupportedAlgorithm> algorithm) = 0;
    virtual model::CpsCardInfo readInfo() = 0;

    support::Bytes sign(IgcSanteAlias alias, std::span<const std::uint8_t> data) {
        return sign(alias, data, SupportedAlgorithm::SHA256WithRSA);
    }

    /// True when alg names a SupportedAlgorithm, case ignored.
    [[nodiscard]] static bool supportAlgorithm(std::optional<std::string_view> alg);
};

}  // namespace mivora::cps
