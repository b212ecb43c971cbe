#pragma once
#include <stdexcept>

namespace mivora::cps::asn1 {

/// A card object or element the card record cannot do without is missing. Not a CPS failure:
/// it never leads to a new login. Its text ("CPS_NAME_PS absent") is the internal reason, for
/// the log only: the user is given no message.
class CardDataError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace mivora::cps::asn1
