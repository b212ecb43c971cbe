#pragma once
#include <cstdint>
#include <span>

#include "support/Records.hpp"

namespace mivora::cps::asn1 {

class ASN1Encoder {
  public:
    /// The DER DigestInfo of a SHA-256 digest (51 bytes for a 32-byte digest).
    /// Throws CpsException "Problème lors de l'encodage sha256".
    [[nodiscard]] static support::Bytes derEncode(std::span<const std::uint8_t> digest);
};

}  // namespace mivora::cps::asn1
