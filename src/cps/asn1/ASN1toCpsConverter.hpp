#pragma once
#include <map>
#include <optional>
#include <string>

#include "cps/asn1/ASN1Decoder.hpp"
#include "cps/asn1/CardDataError.hpp"
#include "cps/model/CpsCardInfo.hpp"

namespace mivora::cps::asn1 {

/// Decoded data objects by label; a label may stand without content (absent object).
using CardData = std::map<std::string, std::optional<ASN1Decoder::Map>, std::less<>>;

/// Turns one card read into the card record.
class ASN1toCpsConverter {
  public:
    /// Throws CardDataError (missing object or element) or std::invalid_argument (a number
    /// element that does not read); never returns a partly filled record.
    [[nodiscard]] static model::CpsCardInfo convert(const CardData& data);
};

}  // namespace mivora::cps::asn1
