#pragma once
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "cps/asn1/ASN1Decoder.hpp"
#include "cps/model/CpsCardInfo.hpp"

namespace mivora::cps::asn1 {

/// Decoded data objects by label; a label may stand without content (absent object).
using CardData = std::map<std::string, std::optional<ASN1Decoder::Map>, std::less<>>;

/// A card object the record cannot do without is missing. Not a CPS failure: it never
/// leads to a new login.
class CardDataError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Turns one card read into the card record.
class ASN1toCpsConverter {
  public:
    /// Throws CardDataError (missing object or element) or std::invalid_argument (a number
    /// element that does not read); never returns a partly filled record.
    [[nodiscard]] static model::CpsCardInfo convert(const CardData& data);
};

}  // namespace mivora::cps::asn1
